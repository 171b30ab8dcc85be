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
// calls, so requests of 3 and 5 bytes give the same 8 bytes as one request of 8. Tests choose
// the seed and the system's source through varnix/test_hooks.h.
void fill_random_bytes(std::uint8_t* dest, std::int64_t nbytes);

// The 16 bytes of one IV: the next 16 bytes of the generator, each exclusive-ored with a byte of
// the system's random source, so that an IV cannot be predicted from the time of the run. When the
// source fails, the generator's bytes are the IV as they stand. Draws 16 bytes from the generator
// either way.
void fill_iv(std::uint8_t iv[16]);
