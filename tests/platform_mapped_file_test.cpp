// SPDX-License-Identifier: MIT
// The mapped-file steps against real files: what each step refuses, that changes reach the file,
// the exclusion between two opens, and lengths beyond 32 bits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/mapped_file.h"
#include "tests/support/test_folder.h"

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Releases whatever a test left taken, in the required order, so a failed assertion does not
// leak a lock into the next test.
void release(platform::file_view& v, platform::mapped_file& mf) {
    if (v.data != nullptr) (void)platform::unmap_part(v);
    if (mf.mapping != 0) (void)platform::close_mapping(mf);
    if (mf.file != -1) (void)platform::close_file(mf);
}

bool is_released(const platform::mapped_file& mf) {
    return mf.file == -1 && mf.mapping == 0;
}

#ifndef _WIN32
// What a child of in_unprivileged_child saw, as its exit status.
enum child_status : int {
    child_refused = 0,       // the open was refused and the record left released
    child_cannot_drop = 10,  // could not become nobody
    child_cannot_read,       // the file could not even be read
    child_opened,            // the open succeeded
    child_not_released,      // refused, but the record kept a handle
    child_no_status = -1,    // the child did not end with an exit status
};

const char* child_outcome(int status) {
    switch (status) {
        case child_refused:
            return "refused";
        case child_cannot_drop:
            return "the child could not become nobody";
        case child_cannot_read:
            return "the child could not read the file (a private temporary folder?)";
        case child_opened:
            return "the read-only file was opened for writing";
        case child_not_released:
            return "the refused open left a handle in the record";
        default:
            return "the child did not exit normally";
    }
}

// Runs `body` in a forked child, as nobody when we are root (permissions do not bind root), and
// returns the status it exits with. The child reports through its status alone: a GoogleTest
// assertion there would never reach this process.
template <typename Body>
int in_unprivileged_child(Body body) {
    constexpr uid_t nobody = 65534;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) {
            ::_exit(child_cannot_drop);
        }
        ::_exit(body());
    }
    int wait_status = 0;
    if (pid < 0 || ::waitpid(pid, &wait_status, 0) != pid || !WIFEXITED(wait_status)) {
        return child_no_status;
    }
    return WEXITSTATUS(wait_status);
}
#endif

class MappedFileTest : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = make_test_folder("mapped_file"); }
    void TearDown() override {
        release(view_, mf_);
        release(other_view_, other_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path file(const std::string& name, const std::string& bytes) {
        const fs::path p = dir_ / name;
        write_all(p, bytes);
        return p;
    }

    // Opens and maps `p`, and views the whole file as one part, checking each step.
    void map_whole(const fs::path& p) {
        ASSERT_TRUE(platform::open_exclusive(p.u8string().c_str(), mf_));
        ASSERT_TRUE(platform::create_mapping(mf_));
        const std::uint64_t length = platform::file_length(mf_);
        ASSERT_LE(length, std::numeric_limits<std::size_t>::max());
        ASSERT_TRUE(platform::map_part(mf_, 0, static_cast<std::size_t>(length), view_));
        ASSERT_NE(view_.data, nullptr);
    }

    void unmap_and_close() {
        ASSERT_TRUE(platform::unmap_part(view_));
        EXPECT_EQ(view_.data, nullptr);
        ASSERT_TRUE(platform::sync_file(mf_));
        ASSERT_TRUE(platform::close_mapping(mf_));
        ASSERT_TRUE(platform::close_file(mf_));
        EXPECT_TRUE(is_released(mf_));
    }

    fs::path dir_;
    platform::mapped_file mf_;
    platform::file_view view_;  // the whole of mf_, from map_whole
    platform::mapped_file other_;
    platform::file_view other_view_;
};

TEST_F(MappedFileTest, MissingFileIsRefusedAndNotCreated) {
    const fs::path p = dir_ / "absent.bin";
    EXPECT_FALSE(platform::open_exclusive(p.string().c_str(), mf_));
    EXPECT_TRUE(is_released(mf_));
    EXPECT_FALSE(fs::exists(p));
}

TEST_F(MappedFileTest, DirectoriesAndDevicesAreRefused) {
    const fs::path sub = dir_ / "sub";
    fs::create_directory(sub);
#ifdef _WIN32
    const fs::path null_device = "NUL";
#else
    const fs::path null_device = "/dev/null";
#endif
    for (const fs::path& p : {sub, null_device}) {
        SCOPED_TRACE(p.string());
        EXPECT_FALSE(platform::open_exclusive(p.string().c_str(), mf_));
        EXPECT_TRUE(is_released(mf_));
    }
}

TEST_F(MappedFileTest, ReadOnlyFileIsRefused) {
    const fs::path p = file("ro.bin", std::string(32, 'r'));
    fs::permissions(p, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
#ifdef _WIN32
    // The read-only attribute does not bind every user (root under wine); find out by trying.
    if (std::ofstream(p, std::ios::binary | std::ios::app)) {
        GTEST_SKIP() << "the read-only attribute does not bind this user";
    }
    EXPECT_FALSE(platform::open_exclusive(p.string().c_str(), mf_));
    EXPECT_TRUE(is_released(mf_));
#else
    // Permissions do not bind root, so the open is tried by a child that runs as nobody then;
    // nobody has to reach the file to be refused for the right reason.
    fs::permissions(dir_, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
    const int status = in_unprivileged_child([&p] {
        if (!std::ifstream(p, std::ios::binary)) return child_cannot_read;
        platform::mapped_file mf;
        if (platform::open_exclusive(p.c_str(), mf)) return child_opened;
        return is_released(mf) ? child_refused : child_not_released;
    });
    EXPECT_EQ(status, child_refused) << child_outcome(status);
#endif
    EXPECT_EQ(read_all(p), std::string(32, 'r'));
}

TEST_F(MappedFileTest, EmptyFileFailsAtTheMappingStep) {
    const fs::path p = file("empty.bin", "");
    ASSERT_TRUE(platform::open_exclusive(p.string().c_str(), mf_));
    EXPECT_FALSE(platform::create_mapping(mf_));
    EXPECT_EQ(mf_.mapping, 0);
    EXPECT_FALSE(platform::map_part(mf_, 0, 1, view_));
    EXPECT_EQ(view_.data, nullptr);
    EXPECT_TRUE(platform::close_file(mf_));
    EXPECT_TRUE(fs::exists(p));
    EXPECT_EQ(fs::file_size(p), 0u);
}

// The exclusion (flock's lock of the open file description, or share mode 0 on Windows) binds a
// second open in this same process just as it binds another process.
TEST_F(MappedFileTest, SecondOpenIsRefusedWhileTheFirstHoldsTheFile) {
    const fs::path p = file("held.bin", std::string(48, 'h'));
    ASSERT_TRUE(platform::open_exclusive(p.string().c_str(), mf_));
    EXPECT_FALSE(platform::open_exclusive(p.string().c_str(), other_));
    EXPECT_TRUE(is_released(other_));

    // Still refused while mapped; free again once the holder has closed.
    ASSERT_TRUE(platform::create_mapping(mf_));
    ASSERT_TRUE(platform::map_part(mf_, 0, 48, view_));
    EXPECT_FALSE(platform::open_exclusive(p.string().c_str(), other_));
    unmap_and_close();
    ASSERT_TRUE(platform::open_exclusive(p.string().c_str(), other_));
    EXPECT_TRUE(platform::close_file(other_));
}

// A killed holder lets go of the file a moment after it has ended; an open that comes in that
// moment waits for the file instead of refusing it. Here the holder lets go while the second open
// is waiting.
TEST_F(MappedFileTest, SecondOpenWaitsForAHolderThatLetsGoSoon) {
    const fs::path p = file("soon.bin", std::string(48, 's'));
    ASSERT_TRUE(platform::open_exclusive(p.string().c_str(), mf_));
    std::thread holder([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(platform::close_file(mf_));
    });
    const bool opened = platform::open_exclusive(p.string().c_str(), other_);
    holder.join();
    ASSERT_TRUE(opened);
    EXPECT_TRUE(platform::close_file(other_));
}

TEST_F(MappedFileTest, ViewShowsTheFileAndChangesReachIt) {
    std::string bytes(4096 + 37, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    const fs::path p = file("data.bin", bytes);
    fs::create_hard_link(p, dir_ / "alias.bin");

    map_whole(p);
    ASSERT_EQ(platform::file_length(mf_), bytes.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(view_.data), bytes.size()), bytes);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        view_.data[i] = static_cast<std::uint8_t>(~view_.data[i]);
        bytes[i] = static_cast<char>(~bytes[i]);
    }
    unmap_and_close();

    EXPECT_EQ(read_all(p), bytes);
    // Changed in place: the same file (the alias still names it), same name, same length.
    EXPECT_TRUE(fs::equivalent(p, dir_ / "alias.bin"));
#ifndef _WIN32
    // The Windows C runtime's stat, behind hard_link_count there, always reports one link.
    EXPECT_EQ(fs::hard_link_count(p), 2u);
#endif
    EXPECT_EQ(fs::file_size(p), bytes.size());
}

TEST_F(MappedFileTest, LongFileNamesAreUsedAsGiven) {
    // Past Windows' 259-character limit for a plain path; each component stays legal.
    const fs::path sub = dir_ / std::string(200, 'd');
    fs::create_directory(sub);
    const fs::path p = sub / (std::string(200, 'f') + ".bin");
    write_all(p, std::string(16, 'x'));
    ASSERT_GT(p.string().size(), 400u);

    // On Windows through the \\?\ form of the name, which the wide open takes.
    map_whole(p);
    EXPECT_EQ(platform::file_length(mf_), 16u);
    view_.data[0] = 'y';
    unmap_and_close();
    EXPECT_EQ(read_all(p), "y" + std::string(15, 'x'));
}

TEST_F(MappedFileTest, FileBeyondFourGiBMapsWhole) {
    const std::uint64_t size = (std::uint64_t{1} << 32) + 4096 + 5;
    const fs::path p = file("big.bin", "");
    std::error_code ec;
    fs::resize_file(p, size, ec);
    if (ec)
        GTEST_SKIP() << "this file system refuses a sparse file of " << size
                     << " bytes: " << ec.message();

    if constexpr (sizeof(void*) < 8) {
        // No 32-bit address space holds a view of 3 GiB: the system finds no free range. The
        // part fails, the full 64-bit length is still known, and nothing is touched (parts past
        // 4 GiB are mapped in PartsMapAnywhereInTheFile).
        ASSERT_TRUE(platform::open_exclusive(p.string().c_str(), mf_));
        ASSERT_TRUE(platform::create_mapping(mf_));
        EXPECT_EQ(platform::file_length(mf_), size);
        EXPECT_FALSE(platform::map_part(mf_, 0, std::size_t{3} << 30, view_));
        EXPECT_EQ(view_.data, nullptr);
        EXPECT_TRUE(platform::close_mapping(mf_));
        EXPECT_TRUE(platform::close_file(mf_));
        EXPECT_EQ(fs::file_size(p), size);
        return;
    }
    map_whole(p);
    ASSERT_EQ(platform::file_length(mf_), size);
    // Bytes on both sides of the 4 GiB mark and the very last one: a length cut to 32 bits
    // would map only 4101 bytes, and these stores would fault.
    const std::uint64_t marks[] = {(std::uint64_t{1} << 32) - 1, std::uint64_t{1} << 32, size - 1};
    for (std::uint64_t at : marks) {
        EXPECT_EQ(view_.data[at], 0);
        view_.data[at] = 0x5a;
    }
    unmap_and_close();

    EXPECT_EQ(fs::file_size(p), size);
    std::ifstream in(p, std::ios::binary);
    for (std::uint64_t at : marks) {
        in.seekg(static_cast<std::streamoff>(at));
        EXPECT_EQ(in.get(), 0x5a) << "at " << at;
    }
}

// Parts at any offset, also past 4 GiB in a 32-bit process, show the file's bytes there, reach
// the file, and may be mapped several at once; parts outside the file are refused.
TEST_F(MappedFileTest, PartsMapAnywhereInTheFile) {
    const std::uint64_t size = (std::uint64_t{1} << 32) + 3 * 4096 + 5;
    const fs::path p = file("parts.bin", "");
    std::error_code ec;
    fs::resize_file(p, size, ec);
    if (ec) GTEST_SKIP() << "this file system refuses a sparse file of " << size << " bytes";
    ASSERT_TRUE(platform::open_exclusive(p.string().c_str(), mf_));
    ASSERT_TRUE(platform::create_mapping(mf_));
    EXPECT_GE(platform::view_alignment(), 4096u);
    EXPECT_EQ(platform::view_alignment() & (platform::view_alignment() - 1), 0u);

    struct part {
        std::uint64_t offset;
        std::size_t length;
    };
    // Unaligned starts, one across the 4 GiB mark, one that ends at the file's end.
    const part parts[] = {{0, 16}, {4095, 2}, {(std::uint64_t{1} << 32) - 7, 14}, {size - 21, 21}};
    std::vector<platform::file_view> views(std::size(parts));
    for (std::size_t i = 0; i < std::size(parts); ++i) {
        ASSERT_TRUE(platform::map_part(mf_, parts[i].offset, parts[i].length, views[i])) << i;
        EXPECT_EQ(views[i].offset, parts[i].offset);
        EXPECT_EQ(views[i].length, parts[i].length);
        for (std::size_t j = 0; j < parts[i].length; ++j) {
            EXPECT_EQ(views[i].data[j], 0);
            views[i].data[j] = static_cast<std::uint8_t>(0x40 + i);
        }
    }
    platform::file_view outside;
    EXPECT_FALSE(platform::map_part(mf_, size, 1, outside));
    EXPECT_FALSE(platform::map_part(mf_, size - 4, 5, outside));
    EXPECT_FALSE(platform::map_part(mf_, 0, 0, outside));
    EXPECT_EQ(outside.data, nullptr);
    EXPECT_FALSE(platform::map_part(mf_, 0, 16, views[0])) << "a view still mapped";
    for (platform::file_view& v : views) {
        ASSERT_TRUE(platform::unmap_part(v));
        EXPECT_EQ(v.data, nullptr);
    }
    EXPECT_FALSE(platform::unmap_part(views[0]));
    EXPECT_TRUE(platform::sync_file(mf_));
    ASSERT_TRUE(platform::close_mapping(mf_));
    ASSERT_TRUE(platform::close_file(mf_));
    EXPECT_FALSE(platform::sync_file(mf_));

    std::ifstream in(p, std::ios::binary);
    for (std::size_t i = 0; i < std::size(parts); ++i) {
        in.seekg(static_cast<std::streamoff>(parts[i].offset));
        for (std::size_t j = 0; j < parts[i].length; ++j) {
            EXPECT_EQ(in.get(), 0x40 + static_cast<int>(i)) << "part " << i << " byte " << j;
        }
    }
    in.close();
    fs::remove(p, ec);
}

TEST_F(MappedFileTest, StepsOutOfOrderAreRefused) {
    const fs::path p = file("order.bin", std::string(32, 'o'));
    EXPECT_FALSE(platform::create_mapping(mf_));
    EXPECT_FALSE(platform::map_part(mf_, 0, 1, view_));
    EXPECT_FALSE(platform::unmap_part(view_));
    EXPECT_FALSE(platform::sync_file(mf_));
    EXPECT_FALSE(platform::close_mapping(mf_));
    EXPECT_FALSE(platform::close_file(mf_));

    ASSERT_TRUE(platform::open_exclusive(p.string().c_str(), mf_));
    EXPECT_FALSE(platform::open_exclusive(p.string().c_str(), mf_)) << "a record holds one file";
    EXPECT_FALSE(platform::map_part(mf_, 0, 1, view_)) << "view before mapping";
    ASSERT_TRUE(platform::create_mapping(mf_));
    EXPECT_FALSE(platform::create_mapping(mf_)) << "a record holds one mapping";
    EXPECT_FALSE(platform::close_file(mf_)) << "file closed under its mapping";
    ASSERT_TRUE(platform::map_part(mf_, 0, 32, view_));
    unmap_and_close();
    EXPECT_EQ(read_all(p), std::string(32, 'o'));
}

}  // namespace
