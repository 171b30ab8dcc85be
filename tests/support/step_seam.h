// SPDX-License-Identifier: MIT
// A run's steps as the crash tests hold them (the after_step seam of ostrel/test_hooks.h): each
// step counted, slowed by step_pause_us, and at step kill_at_step (>= 0) the process ended
// without warning.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

inline std::atomic<std::int64_t> step_count{0};
inline std::int64_t kill_at_step = -1;
inline unsigned step_pause_us = 0;

inline void slow_step(std::uint64_t) {
    if (kill_at_step >= 0 && step_count.fetch_add(1) == kill_at_step) ::raise(SIGKILL);
    if (step_pause_us != 0) std::this_thread::sleep_for(std::chrono::microseconds(step_pause_us));
}
