// SPDX-License-Identifier: MIT
// The processor's optional instruction sets that the AES code can use, read with CPUID on x86 and
// from the kernel's hardware capabilities on 64-bit Arm, so one binary picks its fastest path at
// run time and still runs on processors without them.
#pragma once

#include "platform/platform_namespace.h"

namespace varnix_ostrel::platform {

// Each flag is true only when the processor has the instructions and the operating system saves
// the registers they use (the 256-bit ones need XSAVE support for the YMM state).
struct cpu_features {
    // 128-bit integer operations on the SSE registers: part of every x86-64 processor, not of every
    // 32-bit one
    bool sse2 = false;
    bool aes = false;   // AESENC and friends on 128-bit registers (AES-NI)
    bool avx2 = false;  // 256-bit integer operations
    bool vaes = false;  // AES rounds on 256-bit registers, two blocks an instruction
    // A byte shuffle of a 128-bit register by a register of indices: SSSE3's PSHUFB on x86, TBL
    // of the NEON unit on 64-bit Arm
    bool byte_shuffle = false;
    // AESE, AESD, AESMC and AESIMC on 64-bit Arm (the Armv8 Cryptography Extension)
    bool arm_aes = false;
};

// Reads the features once (the first call) and returns the same answer afterwards. All false on
// processors other than x86 (64-bit or 32-bit) and 64-bit Arm.
const cpu_features& detect_cpu_features();

}  // namespace varnix_ostrel::platform
