// SPDX-License-Identifier: MIT
// The progress line of progress.h: the text, the drawing thread, and the hand-over with the
// signal path, which may erase the line while the thread is about to redraw it.
#include "platform/progress.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/file_stream.h"
#include "platform/terminal.h"

namespace varnix_ostrel::platform {

namespace {

// Shared with the signal path. A redraw marks itself in `drawing`, then looks at
// `erased_by_signal`; the signal path marks `erased_by_signal`, then waits while `drawing`: one of
// the two always sees the other (both sequentially consistent), so no line is drawn after the
// erase. `drawn_columns` is what the line on the terminal covers, 0 when none is shown.
std::atomic<std::size_t> drawn_columns{0};
std::atomic<bool> drawing{false};
std::atomic<bool> erased_by_signal{false};

// The widest line; a terminal narrower than `narrowest` gets none, since it would say nothing.
constexpr std::size_t max_columns = 79;
constexpr unsigned narrowest = 20;

// The columns a line may cover on the terminal now: its width less one, so the cursor never
// stands in the last column (where some terminals wrap at once); the widest line where the
// terminal does not say; 0 below `narrowest`.
std::size_t usable_columns(unsigned columns) {
    if (columns == 0) return max_columns;
    if (columns < narrowest) return 0;
    return std::min<std::size_t>(columns - 1, max_columns);
}

// Writes the bytes that take a line covering `drawn` columns off the terminal and leave the
// cursor where it began: spaces over exactly what was drawn, or, where the terminal has since
// become narrower than that (the spaces would wrap onto a new line), an erase to the end of the
// line. A fixed buffer and one write: also for the signal path.
void erase_line(std::size_t drawn) {
    char text[max_columns + 8];
    std::size_t n = 0;
    text[n++] = '\r';
    const unsigned columns = stderr_columns();
    if (columns != 0 && drawn + 1 > columns) {
#ifdef _WIN32
        // The console buffer keeps its lines as they were: spaces up to its new edge.
        drawn = columns > 1 ? columns - 1 : 0;
#else
        text[n++] = '\x1b';
        text[n++] = '[';
        text[n++] = 'K';
        drawn = 0;
#endif
    }
    if (drawn > max_columns) drawn = max_columns;
    for (std::size_t i = 0; i < drawn; ++i) text[n++] = ' ';
    text[n++] = '\r';
    write_standard_error(text, n);
}

// Bytes in binary units, one decimal from KiB on.
std::string amount(std::uint64_t bytes) {
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    char buf[32];
    if (bytes < 1024) {
        std::snprintf(buf, sizeof buf, "%" PRIu64 " B", bytes);
        return buf;
    }
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1024;
        ++unit;
    }
    std::snprintf(buf, sizeof buf, "%.1f %s", value, units[unit]);
    return buf;
}

std::string duration(double seconds) {
    char buf[32];
    const auto s = static_cast<std::uint64_t>(seconds + 0.5);
    if (s >= 3600) {
        std::snprintf(buf, sizeof buf, "%" PRIu64 ":%02u:%02u", s / 3600,
                      static_cast<unsigned>(s / 60 % 60), static_cast<unsigned>(s % 60));
    } else {
        std::snprintf(buf, sizeof buf, "%u:%02u", static_cast<unsigned>(s / 60),
                      static_cast<unsigned>(s % 60));
    }
    return buf;
}

}  // namespace

bool progress_wanted() {
    const char* no_progress = std::getenv("NO_PROGRESS");
    if (no_progress != nullptr && no_progress[0] != '\0') return false;
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
#ifndef _WIN32
    // A Windows console sets no TERM; on POSIX a terminal without one is of an unknown kind.
    if (term == nullptr || term[0] == '\0') return false;
#endif
    return is_terminal(stderr);
}

std::string progress_text(const char* tool, std::uint64_t done, std::uint64_t total, double seconds,
                          progress_state state) {
    std::string line = std::string(tool) + ": ";
    if (total > 0) {
        if (done > total) done = total;
        char percent[8];
        std::snprintf(percent, sizeof percent, "%3u%%",
                      static_cast<unsigned>(done * 100.0 / static_cast<double>(total)));
        line += std::string(percent) + "  " + amount(done) + " of " + amount(total);
    } else {
        line += amount(done);
    }
    if (state == progress_state::writing_to_disk) return line + "  writing to disk";
    if (state == progress_state::putting_back) line += "  putting back";
    if (seconds > 0 && done > 0) {
        const double rate = static_cast<double>(done) / seconds;
        line += "  " + amount(static_cast<std::uint64_t>(rate)) + "/s";
        if (total > 0) line += "  " + duration(static_cast<double>(total - done) / rate) + " left";
    }
    if (line.size() > max_columns) line.resize(max_columns);
    return line;
}

progress_line::progress_line(const char* tool, std::uint64_t total)
    : tool_(tool), total_(total), active_(progress_wanted()) {
    if (!active_) return;
    erased_by_signal.store(false);
    // Without a thread there is no line: the run itself never waits for one.
    has_thread_ = start_thread(thread_, draw_loop, this, 64 * 1024) == 0;
}

progress_line::~progress_line() {
    finish();
}

void progress_line::finish() {
    if (!has_thread_) return;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    join_thread(thread_);
    has_thread_ = false;
    const std::size_t drawn = drawn_columns.exchange(0);
    if (drawn != 0) erase_line(drawn);
}

void progress_line::draw_loop(void* self) {
    progress_line& p = *static_cast<progress_line*>(self);
    using clock = std::chrono::steady_clock;
    clock::time_point first_block{};
    bool started = false;
    unsigned pass = p.pass_.load(std::memory_order_acquire);
    bool shown_once = false;
    std::unique_lock<std::mutex> hold(p.lock_);
    for (;;) {
        // Often enough that the clock starts close to the first block, rarely enough to cost
        // nothing.
        p.wake_.wait_for(hold, std::chrono::milliseconds(started ? 250 : 50),
                         [&p] { return p.stopping_; });
        if (p.stopping_) return;
        const unsigned now_pass = p.pass_.load(std::memory_order_acquire);
        if (now_pass != pass) {
            pass = now_pass;
            started = false;
        }
        const std::uint64_t done = p.done_.load(std::memory_order_relaxed);
        if (!started) {
            if (done == 0) continue;
            started = true;
            first_block = clock::now();
            continue;
        }
        const double seconds = std::chrono::duration<double>(clock::now() - first_block).count();
        // The first second of a run shows nothing; a line already shown goes on at once.
        if (seconds < 1.0 && !shown_once) continue;
        shown_once = true;
        // The width is asked for at every redraw: the window may have been resized since.
        const unsigned columns = stderr_columns();
        const std::size_t usable = usable_columns(columns);
        drawing.store(true);
        if (!erased_by_signal.load()) {
            const std::size_t drawn = drawn_columns.load();
            if (usable == 0) {
                // Too narrow for a line that says anything: the one shown goes.
                if (drawn != 0) erase_line(drawn_columns.exchange(0));
            } else if (columns != 0 && drawn + 1 > columns) {
                // The window became narrower than the line: erased first, as spaces would wrap.
                erase_line(drawn_columns.exchange(0));
            }
            if (usable != 0) {
                std::string line = progress_text(p.tool_, done, p.total_.load(), seconds,
                                                 p.state_.load(std::memory_order_relaxed));
                if (line.size() > usable) line.resize(usable);
                const std::size_t length = line.size();
                // Spaces over what a longer line before left behind.
                const std::size_t before = drawn_columns.load();
                if (length < before) line.append(before - length, ' ');
                line.insert(line.begin(), '\r');
                write_standard_error(line.data(), line.size());
                drawn_columns.store(std::max(length, before));
            }
        }
        drawing.store(false);
    }
}

void erase_progress_from_signal() {
    erased_by_signal.store(true);
    while (drawing.load()) {
    }
    const std::size_t drawn = drawn_columns.exchange(0);
    if (drawn != 0) erase_line(drawn);
}

}  // namespace varnix_ostrel::platform
