// SPDX-License-Identifier: MIT
// The IV generator: two 16-bit multiply-with-carry generators (multipliers 36969 and 18000)
// combined into one byte stream, seeded once per process from the processor's cycle counter; and
// the IV itself, that stream mixed with the operating system's random source. Process-wide state
// without a lock: call it from one thread only.
#pragma once

#include <cstddef>
#include <cstdint>

// Stores the next nbytes bytes of the generator's stream at dest; a count of 0 or less stores
// nothing. The first call of the process seeds the generator (even a call for 0 bytes). Each
// 32-bit output word yields four bytes, least significant first, and the stream carries on across
// calls, so requests of 3 and 5 bytes give the same 8 bytes as one request of 8.
void fill_random_bytes(std::uint8_t* dest, std::int64_t nbytes);

// Where the seed comes from: two 32-bit halves, low half first.
using seed_source = void (*)(std::uint32_t halves[2]);

// Puts the generator back in its process-start state (unseeded, no word formed), to be seeded
// from `source` on the next request. A seam for tests: a chosen seed makes the stream known.
void reset_random_bytes(seed_source source);

// The 16 bytes of one IV: the next 16 bytes of the generator, each exclusive-ored with a byte of
// the system's random source, so that an IV cannot be predicted from the time of the run. When the
// source fails, the generator's bytes are the IV as they stand. Draws 16 bytes from the generator
// either way.
void fill_iv(std::uint8_t iv[16]);

// Where fill_iv takes its unpredictable bytes: true when all n came. Null stands for a source that
// always fails.
using system_random_source = bool (*)(std::uint8_t* dest, std::size_t n);

// Replaces the source for the rest of the process (at start: fill_system_random from the platform
// layer). A seam for tests: with null, the IV is the generator's stream alone, known from its seed.
void set_system_random_source(system_random_source source);
