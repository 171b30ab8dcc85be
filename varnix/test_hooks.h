// SPDX-License-Identifier: MIT
// Every control that varnix's tests and fuzzers hold over its code, in one object. The product
// never changes it: at its defaults the code behaves as it does without tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/cycle_counter.h"
#include "platform/file_stream.h"
#include "platform/system_random.h"
#include "varnix/stream.h"

// The stream's chunk size (a multiple of 16, from 32 to stream_chunk_bytes), so that small
// inputs reach every chunk and ring boundary; and unless it is overlap_by_size, how many whole
// chunks go by one after the other before the threads start, whatever the input's size and kind
// (0: from the first whole chunk on).
inline constexpr std::size_t overlap_by_size = static_cast<std::size_t>(-1);
struct stream_seam {
    std::size_t chunk_bytes = stream_chunk_bytes;
    std::size_t overlap_after_chunks = overlap_by_size;
};

// Called once just before run_varnix returns, after the wipe, with the key buffer and both
// schedules, so a test can see that nothing of them is left.
using varnix_secret_observer = void (*)(const std::uint8_t* key, std::size_t key_size,
                                        const aes::enc_schedule* enc, const aes::dec_schedule* dec);

// Where the IV generator's seed comes from: two 32-bit halves, low half first. Read when the
// generator seeds, at its first request after the process start or after reset_random_bytes.
using seed_source = void (*)(std::uint32_t halves[2]);

// Where fill_iv takes its unpredictable bytes: true when all n came. Null stands for a source that
// always fails, so that the IV is the generator's stream alone, known from its seed.
using system_random_source = bool (*)(std::uint8_t* dest, std::size_t n);

struct varnix_test_hook_set {
    stream_seam stream;
    varnix_secret_observer observe_secrets = nullptr;
    seed_source random_seed = platform::read_cycle_counter;
    system_random_source system_random = platform::fill_system_random;
};

// A constant at its defaults in what ships (platform/test_hooks.h).
#ifdef SHIPPED_WITHOUT_TEST_HOOKS
inline constexpr varnix_test_hook_set varnix_test_hooks{};
#else
extern varnix_test_hook_set varnix_test_hooks;
#endif

// Puts the IV generator back in its process-start state (unseeded, no word formed), to be seeded
// from varnix_test_hooks.random_seed on the next request: a chosen seed makes the stream known.
void reset_random_bytes();
