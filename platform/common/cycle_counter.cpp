// SPDX-License-Identifier: MIT
#include "platform/cycle_counter.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#elif !defined(__aarch64__)
#include <chrono>
#endif

namespace varnix_ostrel::platform {

namespace {

#if defined(__x86_64__) || defined(__i386__)
void serialise() {
    unsigned a, b, c, d;
    __cpuid(0, a, b, c, d);
    // The leaf's answer is of no interest; the asm barrier keeps the call from being dropped.
    asm volatile("" : : "r"(a), "r"(b), "r"(c), "r"(d) : "memory");
}
#endif

}  // namespace

void read_cycle_counter(std::uint32_t halves[2]) {
#if defined(__x86_64__) || defined(__i386__)
    serialise();
    const std::uint64_t t = __rdtsc();
    serialise();
#elif defined(__aarch64__)
    // The counter every Armv8 kernel lets user code read; its frequency is fixed and lower than
    // the core clock, which is fine for a seed that only has to differ between runs.
    std::uint64_t t = 0;
    asm volatile("isb\n\tmrs %0, cntvct_el0\n\tisb" : "=r"(t) : : "memory");
#else
    const std::uint64_t t = static_cast<std::uint64_t>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count());
#endif
    halves[0] = static_cast<std::uint32_t>(t);
    halves[1] = static_cast<std::uint32_t>(t >> 32);
}

}  // namespace varnix_ostrel::platform
