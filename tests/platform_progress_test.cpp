// SPDX-License-Identifier: MIT
// The progress line's text for known and unknown totals, its width, the "writing to disk" state,
// and when a line may be shown at all.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/file_stream.h"
#include "platform/progress.h"

namespace {

using varnix_ostrel::platform::progress_state;
using varnix_ostrel::platform::progress_text;
using varnix_ostrel::platform::progress_wanted;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

TEST(ProgressText, PercentBytesRateAndTimeLeft) {
    struct text_case {
        std::uint64_t done, total;
        double seconds;
        progress_state state;
        const char* expected;
    };
    // clang-format off
    const text_case cases[] = {
        {256 * MiB, 1024 * MiB, 2.0, progress_state::working,
         "varnix:  25%  256.0 MiB of 1.0 GiB  128.0 MiB/s  0:06 left"},
        {1024 * MiB, 1024 * MiB, 4.0, progress_state::working,
         "varnix: 100%  1.0 GiB of 1.0 GiB  256.0 MiB/s  0:00 left"},
        {0, 1000, 1.5, progress_state::working, "varnix:   0%  0 B of 1000 B"},
        // More than the whole (a file that grew) shows as the whole, never past 100%.
        {3000, 1000, 1.0, progress_state::working, "varnix: 100%  1000 B of 1000 B  1000 B/s  0:00 left"},
        // A whole that is not known: bytes and rate alone.
        {3 * MiB + MiB / 2, 0, 2.0, progress_state::working, "varnix: 3.5 MiB  1.8 MiB/s"},
        {512 * MiB, 1024 * MiB, 1.0, progress_state::writing_to_disk,
         "varnix:  50%  512.0 MiB of 1.0 GiB  writing to disk"},
        // Hours once the time left reaches one.
        {1 * MiB, 8192 * MiB, 1.0, progress_state::working,
         "varnix:   0%  1.0 MiB of 8.0 GiB  1.0 MiB/s  2:16:31 left"},
    };
    // clang-format on
    for (const text_case& c : cases) {
        EXPECT_EQ(progress_text("varnix", c.done, c.total, c.seconds, c.state), c.expected);
    }
}

// The line never outgrows a terminal of 80 columns, whatever the figures.
TEST(ProgressText, FitsInSeventyNineColumns) {
    const std::uint64_t huge = ~std::uint64_t{0};
    EXPECT_LE(progress_text("ostrel", huge / 3, huge, 0.001, progress_state::working).size(), 79u);
    EXPECT_LE(progress_text("ostrel", huge, 0, 1e-9, progress_state::working).size(), 79u);
}

class ScopedVariable {
  public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedVariable() {
        if (had_) {
            ::setenv(name_, old_.c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// Tests run with standard error on a file or a pipe, where no setting shows a line.
TEST(ProgressWanted, NeverWithoutATerminal) {
    if (varnix_ostrel::platform::is_terminal(stderr))
        GTEST_SKIP() << "standard error is a terminal";
    const ScopedVariable term("TERM", "xterm");
    const ScopedVariable none("NO_PROGRESS", nullptr);
    EXPECT_FALSE(progress_wanted());
}

}  // namespace
