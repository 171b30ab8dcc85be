// SPDX-License-Identifier: MIT
// Ostrel on many threads and in windows: the file comes out byte for byte as libcrypto's model
// says, whatever the thread count, for lengths on both sides of every slice and window boundary,
// and back again; the seam shrinks slices and windows so these files stay small.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "ostrel/command.h"
#include "ostrel/mapped_transform.h"
#include "ostrel/test_hooks.h"
#include "platform/mapped_file.h"
#include "platform/test_hooks.h"
#include "platform/threads.h"
#include "tests/support/command_call.h"
#include "tests/support/ostrel_oracle.h"
#include "tests/support/test_bytes.h"
#include "tests/support/test_folder.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t slice = 4096;
constexpr std::uint64_t window = 3 * slice;

class OstrelParallel : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = make_test_folder("ostrel_parallel");
        ostrel_test_hooks.mapped_transform = mapped_transform_seams{};
        ostrel_test_hooks.mapped_transform.slice_bytes = slice;
        ostrel_test_hooks.mapped_transform.window_bytes = window;
        ostrel_test_hooks.mapped_transform.step_bytes = 1024;  // several steps a slice
        ostrel_test_hooks.mapped_transform.parallel_from = 1;  // threads even for tiny files
    }
    void TearDown() override {
        ostrel_test_hooks.mapped_transform = mapped_transform_seams{};
        platform::test_hooks.thread_start_budget = -1;
        unsetenv("AES_THREADS");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // run_ostrel in this process with AES_THREADS set to `threads` (empty: unset).
    int ostrel(const std::string& threads, const std::vector<std::string>& args, std::string& err) {
        if (threads.empty()) {
            unsetenv("AES_THREADS");
        } else {
            setenv("AES_THREADS", threads.c_str(), 1);
        }
        std::vector<std::string> storage{"ostrel"};
        storage.insert(storage.end(), args.begin(), args.end());
        return call_capturing(standard_stream::err, run_ostrel, storage, err);
    }

    fs::path dir_;
};

// Lengths around each boundary: a slice's, a window's, several windows', and where the tail
// step's 17 to 31 bytes straddle one.
std::vector<std::uint64_t> boundary_lengths() {
    std::vector<std::uint64_t> lengths{16, 17, 31, 32, 48, 1000};
    for (const std::uint64_t b : {slice, 2 * slice, window, 2 * window + slice, 4 * window}) {
        for (const std::int64_t d : {-17, -16, -1, 0, 1, 15, 16, 17, 31}) {
            lengths.push_back(b + static_cast<std::uint64_t>(d));
        }
    }
    return lengths;
}

TEST_F(OstrelParallel, SameBytesAsTheModelForEveryThreadCount) {
    const std::string key = "parallel slices and windows";
    const key32 k = padded_key(key);
    const fs::path p = dir_ / "f";
    const std::vector<std::uint64_t> lengths = boundary_lengths();
    for (std::size_t n = 0; n < lengths.size(); ++n) {
        const bytes plain =
            random_bytes(static_cast<std::size_t>(lengths[n]), static_cast<std::uint32_t>(100 + n));
        const bytes expected = oracle_stealing_encrypt(k, plain);
        for (const char* threads : {"1", "2", "3", "7", ""}) {
            SCOPED_TRACE("length " + std::to_string(lengths[n]) + ", AES_THREADS=" + threads);
            write_file(p, plain);
            std::string err;
            EXPECT_EQ(ostrel(threads, {"-e", "-k", key, p.string()}, err), 0);
            EXPECT_EQ(err, "");
            ASSERT_TRUE(read_file(p) == expected);
            EXPECT_EQ(ostrel(threads, {"-k", key, p.string()}, err), 0);
            ASSERT_TRUE(read_file(p) == plain);
        }
    }
}

// The default sizes too: a file of several default slices on all threads, against the model.
TEST_F(OstrelParallel, DefaultSlicesMatchTheModel) {
    ostrel_test_hooks.mapped_transform = mapped_transform_seams{};
    const std::string key = "default sizes";
    const fs::path p = dir_ / "f";
    const bytes plain = random_bytes((std::size_t{9} << 20) + 7, 5);
    const bytes expected = oracle_stealing_encrypt(padded_key(key), plain);
    for (const char* threads : {"1", "3", "16"}) {
        SCOPED_TRACE(threads);
        write_file(p, plain);
        std::string err;
        EXPECT_EQ(ostrel(threads, {"-e", "-k", key, p.string()}, err), 0);
        EXPECT_TRUE(read_file(p) == expected);
    }
}

// Threads that cannot be started mean fewer threads, never a failed or different run.
TEST_F(OstrelParallel, ThreadsThatDoNotStartOnlyMeanFewer) {
    const std::string key = "few threads";
    const fs::path p = dir_ / "f";
    const bytes plain = random_bytes(static_cast<std::size_t>(5 * window + 9), 6);
    const bytes expected = oracle_stealing_encrypt(padded_key(key), plain);
    for (const int budget : {0, 1, 2}) {
        SCOPED_TRACE(budget);
        write_file(p, plain);
        platform::test_hooks.thread_start_budget = budget;
        std::string err;
        EXPECT_EQ(ostrel("8", {"-e", "-k", key, p.string()}, err), 0);
        platform::test_hooks.thread_start_budget = -1;
        EXPECT_EQ(err, "");
        EXPECT_TRUE(read_file(p) == expected);
    }
}

}  // namespace
