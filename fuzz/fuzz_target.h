// SPDX-License-Identifier: MIT
// What every fuzz target shares: a body named fuzz_<name>, reached through libFuzzer's entry
// point in a fuzzer build and called directly by the regression test, and a check that stops
// the run loudly, so that a broken property becomes a crash that libFuzzer keeps as an input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void fuzz_fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, what);
    std::fflush(stderr);
    std::abort();
}

#define FUZZ_CHECK(cond) ((cond) ? static_cast<void>(0) : fuzz_fail(#cond, __FILE__, __LINE__))

// FUZZ_ENTRY_POINT is defined for the target's own executable only, so that the regression test
// can link every body into one program.
#if defined(FUZZ_ENTRY_POINT)
#define FUZZ_TARGET(name)                                                               \
    int fuzz_##name(const std::uint8_t* data, std::size_t size);                        \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
        return fuzz_##name(data, size);                                                 \
    }                                                                                   \
    int fuzz_##name(const std::uint8_t* data, std::size_t size)
#else
#define FUZZ_TARGET(name) int fuzz_##name(const std::uint8_t* data, std::size_t size)
#endif

// The bodies; each returns 0 and ends the process on a broken property.
int fuzz_parser(const std::uint8_t* data, std::size_t size);
int fuzz_declarations(const std::uint8_t* data, std::size_t size);
int fuzz_stream_decrypt(const std::uint8_t* data, std::size_t size);
int fuzz_stream_roundtrip(const std::uint8_t* data, std::size_t size);
int fuzz_ostrel_transform(const std::uint8_t* data, std::size_t size);
