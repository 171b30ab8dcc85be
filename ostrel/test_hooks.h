// SPDX-License-Identifier: MIT
// Every control that Ostrel's tests hold over its code, in one object. The product never changes
// it: at its defaults the code behaves as it does without tests.
#pragma once

#include <cstdint>

#include "aes/aes.h"
#include "platform/mapped_file.h"

// Called once on every return of run_ostrel after the parse, after the wipe, with where the key
// text lies and both schedules, so a test can see that nothing of them is left.
using ostrel_secret_observer = void (*)(const char* key_text, const aes::enc_schedule* enc,
                                        const aes::dec_schedule* dec);

// transform_mapped_file's sizes and pauses, all zero (or null): the defaults.
struct mapped_transform_seams {
    // Slice size in bytes, rounded up to a multiple of 512; 0: chosen from the window's length
    // and the thread count.
    std::uint64_t slice_bytes = 0;
    // Zone size in bytes (what one journal record covers), rounded up to a multiple of 512;
    // 0: the default (64 MiB). Never more than a window.
    std::uint64_t zone_bytes = 0;
    // Window size in bytes, rounded up to a multiple of the zone size;
    // 0: the default (128 MiB).
    std::uint64_t window_bytes = 0;
    // Bytes a thread hands to the block functions at a time, rounded up to a multiple of 512;
    // 0: the default.
    std::uint64_t step_bytes = 0;
    // Files with fewer whole-block bytes than this run on one thread; 0: the default.
    std::uint64_t parallel_from = 0;
    // Called by the thread that finished a step of any pass that transforms blocks (forward, put
    // back, or a recovery's), with the slice's number.
    void (*after_step)(std::uint64_t slice) = nullptr;
    // Called once the last block has been transformed, before the run returns.
    void (*after_last_block)() = nullptr;
    // Called at each durable point of a run with a journal: after a record has been synced (with
    // start == end == 0), and after the pages of [start, end) of the file have been.
    void (*after_durable)(std::uint64_t start, std::uint64_t end) = nullptr;
    // A failing record write or sync, or zone sync, is a budget of platform/test_hooks.h: the
    // faults come at the journal file's calls, not in this code.
};

struct ostrel_test_hook_set {
    ostrel_secret_observer observe_secrets = nullptr;
    // The flush that makes the transformed file durable before success is reported.
    bool (*flush_file)(platform::mapped_file& mf) = platform::sync_file;
    mapped_transform_seams mapped_transform;
};

// A constant at its defaults in what ships (platform/test_hooks.h).
#ifdef SHIPPED_WITHOUT_TEST_HOOKS
inline constexpr ostrel_test_hook_set ostrel_test_hooks{};
#else
extern ostrel_test_hook_set ostrel_test_hooks;
#endif

// A durable point of a run or a recovery, for the after_durable seam: a record synced (an empty
// range) or the pages of [start, end).
inline void note_durable_point(std::uint64_t start, std::uint64_t end) {
    if (ostrel_test_hooks.mapped_transform.after_durable != nullptr)
        ostrel_test_hooks.mapped_transform.after_durable(start, end);
}
