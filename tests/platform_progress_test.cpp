// SPDX-License-Identifier: MIT
// The progress line's text for known and unknown totals, its width, the "writing to disk" state,
// and when a line may be shown at all.
#include <gtest/gtest.h>
// Pseudo-terminals exist only on POSIX: a test cannot size a Windows console buffer.
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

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

#ifndef _WIN32
// Standard error on a fresh pseudo-terminal of a given width while the object lives, so a
// progress line of this very process is drawn there; `take` gives what reached the terminal.
class progress_terminal {
  public:
    explicit progress_terminal(unsigned short columns) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        if (slave_ < 0) return;
        resize(columns);
        std::fflush(stderr);
        saved_err_ = ::dup(2);
        ready_ = saved_err_ >= 0 && ::dup2(slave_, 2) == 2;
    }
    ~progress_terminal() {
        std::fflush(stderr);
        if (saved_err_ >= 0) ::dup2(saved_err_, 2);
        for (const int fd : {saved_err_, slave_, master_}) {
            if (fd >= 0) ::close(fd);
        }
    }
    progress_terminal(const progress_terminal&) = delete;
    progress_terminal& operator=(const progress_terminal&) = delete;

    [[nodiscard]] bool ready() const { return ready_; }
    void resize(unsigned short columns) const {
        struct winsize size {};
        size.ws_row = 24;
        size.ws_col = columns;
        ::ioctl(master_, TIOCSWINSZ, &size);
    }
    std::string take() const {
        std::string out;
        struct pollfd pfd {
            master_, POLLIN, 0
        };
        char buf[4096];
        while (::poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN)) {
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    int saved_err_ = -1;
    bool ready_ = false;
};

// The one row of a terminal `columns` wide, as a VT100 shows it: characters in the columns, a
// carriage return to the first column, ESC [ K erasing to the end of the row, and a character
// after the last column wrapping onto a new row. Narrowing cuts the row at the new edge.
struct terminal_row {
    explicit terminal_row(std::size_t width) : columns(width), cells(width, ' ') {}

    void resize(std::size_t width) {
        columns = width;
        cells.resize(width, ' ');
        if (at > width) at = width;
    }
    void show(const std::string& bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const char c = bytes[i];
            if (c == '\r') {
                at = 0;
            } else if (c == '\x1b' && bytes.compare(i, 3, "\x1b[K") == 0) {
                for (std::size_t j = at; j < columns; ++j) cells[j] = ' ';
                i += 2;
            } else if (at == columns) {
                wrapped = true;
            } else {
                if (c != ' ') ever_drawn = true;
                if (at + 1 == columns) last_column_used = true;
                cells[at++] = c;
            }
        }
    }
    [[nodiscard]] bool blank() const {
        return std::all_of(cells.begin(), cells.end(), [](char c) { return c == ' '; });
    }

    std::size_t columns;
    std::vector<char> cells;
    std::size_t at = 0;
    bool wrapped = false;           // a character went onto a new row
    bool last_column_used = false;  // a character reached the last column
    bool ever_drawn = false;
};

// A run long enough for the line to appear and be redrawn; `midway` runs once the line has been
// drawn (or, on a terminal too narrow for one, once it would have been), and the run goes on until
// it is drawn again.
template <typename Midway>
void run_progress(const progress_terminal& terminal, terminal_row& row, Midway midway) {
    using namespace std::chrono_literals;
    using clock = std::chrono::steady_clock;
    varnix_ostrel::platform::progress_line line("ostrel", 1024 * MiB);
    line.add(MiB);
    // Waits for output, at least `least` and at most a generous deadline for a loaded machine.
    const auto await_output = [&](std::chrono::milliseconds least) {
        const auto start = clock::now();
        bool got = false;
        while (clock::now() - start < 20s) {
            std::this_thread::sleep_for(50ms);
            const std::string bytes = terminal.take();
            got = got || !bytes.empty();
            row.show(bytes);
            if (got && clock::now() - start >= least) return;
            if (row.columns < 20 && clock::now() - start >= 1500ms) return;
        }
    };
    await_output(0ms);
    line.add(200 * MiB);
    midway();
    await_output(300ms);
    line.add(300 * MiB);
    line.finish();
    row.show(terminal.take());
}

// The line fits the terminal it is drawn on: never into its last column, never onto a second
// row, nothing left of it after the erase; a terminal below 20 columns gets no line at all.
TEST(ProgressLine, FitsTheTerminalAndLeavesNothingBehind) {
    const ScopedVariable term("TERM", "xterm");
    const ScopedVariable none("NO_PROGRESS", nullptr);
    for (const unsigned short columns : {30, 50, 80, 200, 19}) {
        SCOPED_TRACE(columns);
        progress_terminal terminal(columns);
        ASSERT_TRUE(terminal.ready());
        terminal_row row(columns);
        run_progress(terminal, row, [] {});
        EXPECT_FALSE(row.wrapped);
        EXPECT_FALSE(row.last_column_used);
        EXPECT_TRUE(row.blank()) << std::string(row.cells.begin(), row.cells.end());
        EXPECT_EQ(row.ever_drawn, columns >= 20) << "a line is drawn from 20 columns on";
    }
}

// Resized while the line is shown, narrower or wider: the next redraw follows the new width.
TEST(ProgressLine, FollowsAWidthChangeMidRun) {
    const ScopedVariable term("TERM", "xterm");
    const ScopedVariable none("NO_PROGRESS", nullptr);
    // clang-format off
    struct Case { unsigned short from, to; };
    const Case cases[] = {{80, 40}, {40, 120}, {80, 15}};
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
        progress_terminal terminal(c.from);
        ASSERT_TRUE(terminal.ready());
        terminal_row row(c.from);
        bool drawn_before = false;
        run_progress(terminal, row, [&] {
            drawn_before = !row.blank();
            terminal.resize(c.to);
            row.resize(c.to);
            row.last_column_used = false;
        });
        EXPECT_TRUE(drawn_before) << "no line before the change";
        EXPECT_FALSE(row.wrapped);
        EXPECT_FALSE(row.last_column_used);
        EXPECT_TRUE(row.blank()) << std::string(row.cells.begin(), row.cells.end());
    }
}

#endif

}  // namespace
