#include "platform/cycle_counter.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#else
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
#else
    const std::uint64_t t = static_cast<std::uint64_t>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count());
#endif
    halves[0] = static_cast<std::uint32_t>(t);
    halves[1] = static_cast<std::uint32_t>(t >> 32);
}

}  // namespace varnix_ostrel::platform
