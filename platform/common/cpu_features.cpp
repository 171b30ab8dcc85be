// SPDX-License-Identifier: MIT
// CPUID and XGETBV, or on 64-bit Arm the kernel's hardware capabilities, for the feature flags in
// cpu_features.h.
#include "platform/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>

#include <cstdint>
#elif defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace varnix_ostrel::platform {

namespace {

#if defined(__x86_64__) || defined(__i386__)
// XCR0, the register states the operating system saves; read only once OSXSAVE says it may be.
std::uint64_t read_xcr0() {
    std::uint32_t lo = 0;
    std::uint32_t hi = 0;
    __asm__ __volatile__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (std::uint64_t{hi} << 32) | lo;
}

cpu_features read_features() {
    cpu_features f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return f;
    const bool has_aes = (c & bit_AES) != 0;
    const bool has_osxsave = (c & bit_OSXSAVE) != 0;
    const bool has_avx = (c & bit_AVX) != 0;
    // The 128-bit AES rounds need only the SSE registers, which every x86-64 system saves and
    // every 32-bit Windows since XP does too; SSE2 is checked as well, which a 32-bit build cannot
    // take for granted.
    f.sse2 = (d & bit_SSE2) != 0;
    f.aes = has_aes && f.sse2;
    f.byte_shuffle = (c & bit_SSSE3) != 0 && f.sse2;

    // Bits 1 and 2 of XCR0: the XMM and YMM halves are saved on a context switch.
    const bool ymm_saved = has_osxsave && has_avx && (read_xcr0() & 0x6) == 0x6;
    if (!ymm_saved || __get_cpuid_max(0, nullptr) < 7) return f;
    __cpuid_count(7, 0, a, b, c, d);
    f.avx2 = (b & bit_AVX2) != 0;
    f.vaes = f.aes && f.avx2 && (c & bit_VAES) != 0;
    return f;
}
#elif defined(__aarch64__) && defined(__linux__)
// The instructions cannot be probed from user space (the ID registers are privileged); the kernel
// says whether it found them and lets user code use them.
cpu_features read_features() {
    cpu_features f;
    f.arm_aes = (getauxval(AT_HWCAP) & HWCAP_AES) != 0;
    f.byte_shuffle = (getauxval(AT_HWCAP) & HWCAP_ASIMD) != 0;
    return f;
}
#else
cpu_features read_features() {
    return {};
}
#endif

}  // namespace

const cpu_features& detect_cpu_features() {
    static const cpu_features features = read_features();
    return features;
}

}  // namespace varnix_ostrel::platform
