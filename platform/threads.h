// SPDX-License-Identifier: MIT
// Worker threads for the AES work of both tools: how many to use, and starting and joining them
// where a failure is a result to look at, never an abort (the libraries build without exceptions).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform_namespace.h"

namespace varnix_ostrel::platform {

inline constexpr unsigned default_thread_limit = 16;  // the default never exceeds this
inline constexpr unsigned aes_threads_limit = 64;     // the most AES_THREADS may ask for

// The number of processors this process may run on (its affinity mask), at least 1.
[[nodiscard]] unsigned usable_processors();

// The thread count for `env_value` (the text of AES_THREADS, or null when it is not set) on a
// machine with `processors` usable processors: a decimal integer from 1 to 64 with nothing
// around it (leading zeros allowed) is the count; anything else (empty, 0, 65, "4x", " 4", "-2",
// "+4") is ignored and the default applies: `processors`, at least 1 and at most 16.
[[nodiscard]] unsigned choose_thread_count(const char* env_value, unsigned processors);

// choose_thread_count for this process: AES_THREADS from the environment and usable_processors().
[[nodiscard]] unsigned aes_thread_count();

using thread_body = void (*)(void* arg);

// A started thread until it is joined. Opaque to callers; start from a default-constructed one.
struct worker_thread {
    std::intptr_t handle = 0;  // 0 while no thread runs under this record
};

// Starts `body(arg)` on a new thread, with a stack of at least `stack_bytes` (0: the system's
// default size; a small stack keeps many threads cheap in a 32-bit address space). Returns 0, or a
// non-zero system error code when no thread could be started (the record stays empty and `body` is
// never called); callers then go on with fewer threads. The new thread starts with the signals of
// platform/signals.h blocked (POSIX), so only the thread that set up the handlers ever runs them;
// SIGBUS and the other fault signals stay deliverable to it.
// Tests make it fail through platform/test_hooks.h.
[[nodiscard]] int start_thread(worker_thread& t, thread_body body, void* arg,
                               std::size_t stack_bytes = 0);

// Waits for the thread to end and releases it; the record is empty afterwards. Returns false when
// the record holds no thread or the wait failed.
bool join_thread(worker_thread& t);

}  // namespace varnix_ostrel::platform
