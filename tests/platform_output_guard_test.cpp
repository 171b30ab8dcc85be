// SPDX-License-Identifier: MIT
// The output guard in-process: an output opened as varnix opens it, recorded, and the removal
// step that the signal clean-up runs (without the end of the process that follows it there).
// Shows what is removed and what never is: a file no longer recorded, a device, and on each
// system the file that the name leads to when it is no longer the one opened.
#include <gtest/gtest.h>

#include "platform/output_guard.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/file_stream.h"
#include "tests/support/test_folder.h"

namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class OutputGuard : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = make_test_folder("output_guard"); }
    void TearDown() override {
        platform::drop_output_guard();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Opened as varnix opens its output, with some bytes written through the stream.
    std::FILE* open_output(const fs::path& path) {
        std::FILE* out = platform::open_file_stream(path.string().c_str(), "wb");
        if (out != nullptr) std::fputs("half written", out);
        return out;
    }

    fs::path dir_;
};

// Created by this run or truncated by it: either way the output goes, while its stream is still
// open, and nothing else in the folder does.
TEST_F(OutputGuard, RecordedOutputIsRemoved) {
    const bool cases[] = {false, true};  // whether the output existed before
    for (const bool existed : cases) {
        SCOPED_TRACE(existed ? "truncated" : "created");
        const fs::path out_path = dir_ / "out.bin";
        const fs::path neighbour = dir_ / "other.bin";
        write_file(neighbour, "keep");
        if (existed) write_file(out_path, "old content");
        std::FILE* out = open_output(out_path);
        ASSERT_NE(out, nullptr);
        ASSERT_TRUE(platform::guard_output(out, out_path.string().c_str()));
        platform::remove_guarded_output();
        // The interrupted run may still write and close; that changes nothing.
        std::fputs(" and more", out);
        std::fclose(out);
        EXPECT_FALSE(fs::exists(out_path));
        EXPECT_EQ(read_file(neighbour), "keep");
    }
}

// After a -7/-8 failure, or a finished run, the guard is dropped and the output stays whole.
TEST_F(OutputGuard, DroppedGuardRemovesNothing) {
    const fs::path out_path = dir_ / "out.bin";
    std::FILE* out = open_output(out_path);
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(platform::guard_output(out, out_path.string().c_str()));
    std::fclose(out);
    platform::drop_output_guard();
    platform::remove_guarded_output();
    EXPECT_EQ(read_file(out_path), "half written");
}

// A second record replaces the first: only the latest output is removed.
TEST_F(OutputGuard, NewRecordReplacesTheOld) {
    const fs::path first_path = dir_ / "first.bin";
    const fs::path second_path = dir_ / "second.bin";
    std::FILE* first = open_output(first_path);
    std::FILE* second = open_output(second_path);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(platform::guard_output(first, first_path.string().c_str()));
    ASSERT_TRUE(platform::guard_output(second, second_path.string().c_str()));
    platform::remove_guarded_output();
    std::fclose(first);
    std::fclose(second);
    EXPECT_EQ(read_file(first_path), "half written");
    EXPECT_FALSE(fs::exists(second_path));
}

#ifdef _WIN32

// The null device is no disk file: never recorded, so the removal has nothing to act on.
TEST_F(OutputGuard, NullDeviceIsNeverRecorded) {
    std::FILE* out = platform::open_file_stream("NUL", "wb");
    ASSERT_NE(out, nullptr);
    EXPECT_FALSE(platform::guard_output(out, "NUL"));
    platform::remove_guarded_output();
    std::fclose(out);
}

// Under wine a file renamed and then marked for deletion stays when its handles close; Windows
// deletes the file itself, whatever its name.
bool runs_under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The removal goes through the file's own handle: a file put under the old name meanwhile stays,
// and the file this run opened goes even under its new name.
TEST_F(OutputGuard, RenamedOutputGoesAndTheNewFileUnderItsNameStays) {
    const fs::path out_path = dir_ / "out.bin";
    const fs::path moved_path = dir_ / "moved.bin";
    std::FILE* out = open_output(out_path);
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(platform::guard_output(out, out_path.string().c_str()));
    fs::rename(out_path, moved_path);
    write_file(out_path, "someone else's");
    platform::remove_guarded_output();
    std::fclose(out);
    EXPECT_EQ(read_file(out_path), "someone else's");
    if (!runs_under_wine()) {
        EXPECT_FALSE(fs::exists(moved_path));
    }
}

#else

// A FIFO is never recorded, so never removed (a reader keeps the open for writing from waiting).
TEST_F(OutputGuard, FifoIsNeverRecorded) {
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::FILE* out = platform::open_file_stream(fifo.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    EXPECT_FALSE(platform::guard_output(out, fifo.c_str()));
    platform::remove_guarded_output();
    std::fclose(out);
    close(reader);
    struct stat now;
    ASSERT_EQ(lstat(fifo.c_str(), &now), 0);
    EXPECT_TRUE(S_ISFIFO(now.st_mode));
}

// The removal checks the name: once it leads to another file, both that file and the one opened
// (now under another name) stay.
TEST_F(OutputGuard, NameLeadingElsewhereRemovesNothing) {
    const fs::path out_path = dir_ / "out.bin";
    const fs::path moved_path = dir_ / "moved.bin";
    std::FILE* out = open_output(out_path);
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(platform::guard_output(out, out_path.string().c_str()));
    fs::rename(out_path, moved_path);
    write_file(out_path, "someone else's");
    platform::remove_guarded_output();
    std::fclose(out);
    EXPECT_EQ(read_file(moved_path), "half written");
    EXPECT_EQ(read_file(out_path), "someone else's");
}

#endif

}  // namespace
