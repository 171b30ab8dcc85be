// SPDX-License-Identifier: MIT
// A line on standard error that shows how far a long run has come, for a person watching a
// terminal: percentage, bytes done of the whole, rate and time left (bytes and rate alone when
// the whole is not known). It appears once the run has gone on for about a second from its
// first block, is redrawn a few times a second by a thread of its own, and is erased when the
// run ends, so a finished run leaves the terminal as it found it. It is cut to the terminal's
// width less one column, asked for anew at every redraw so a resized window is followed, and is
// not drawn at all on a terminal narrower than 20 columns; the erase covers what was drawn. Never
// on standard output, in a file or a pipe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/platform_namespace.h"
#include "platform/threads.h"

namespace varnix_ostrel::platform {

// True when a progress line may be shown: standard error is a terminal, TERM is set and not
// "dumb", and NO_PROGRESS is unset or empty.
[[nodiscard]] bool progress_wanted();

enum class progress_state { working, putting_back, writing_to_disk };

// The line for `done` of `total` bytes (total 0: not known) after `seconds` of work, at most 79
// columns. `tool` leads it ("varnix: 42% ...").
[[nodiscard]] std::string progress_text(const char* tool, std::uint64_t done, std::uint64_t total,
                                        double seconds, progress_state state);

// One run's progress line. Does nothing at all unless progress_wanted() held when it was made;
// then a thread draws it once the first block is reported and a second has gone by.
class progress_line {
  public:
    progress_line(const char* tool, std::uint64_t total);
    ~progress_line();  // as finish()
    progress_line(const progress_line&) = delete;
    progress_line& operator=(const progress_line&) = delete;

    // `bytes` more are done. Lock-free, from any thread; the first call starts the clock.
    void add(std::uint64_t bytes) {
        if (active_) done_.fetch_add(bytes, std::memory_order_relaxed);
    }
    // Shown while a sync waits for the disk, or while blocks go back after an interruption.
    void set_state(progress_state state) {
        if (active_) state_.store(state, std::memory_order_relaxed);
    }
    // A new pass over `total` bytes: the count and the rate start again from its first block,
    // the line stays where it is.
    void restart(std::uint64_t total, progress_state state) {
        if (!active_) return;
        total_.store(total, std::memory_order_relaxed);
        done_.store(0, std::memory_order_relaxed);
        state_.store(state, std::memory_order_relaxed);
        pass_.fetch_add(1, std::memory_order_release);
    }
    // Stops the thread and erases the line. Call before any message. Idempotent.
    void finish();

  private:
    static void draw_loop(void* self);

    const char* tool_;
    std::atomic<std::uint64_t> total_;
    bool active_ = false;
    std::atomic<unsigned> pass_{0};
    std::atomic<std::uint64_t> done_{0};
    std::atomic<progress_state> state_{progress_state::working};
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    worker_thread thread_;
    bool has_thread_ = false;
};

// Erases a progress line that is on the terminal, from a signal handler: a fixed write, async-
// signal-safe, waiting for a redraw in progress to end first. Nothing when no line is shown.
void erase_progress_from_signal();

}  // namespace varnix_ostrel::platform
