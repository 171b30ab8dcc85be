// SPDX-License-Identifier: MIT
// The processor's time-stamp counter, read serialised, as a seed that differs from run to run.
#pragma once

#include <cstdint>

#include "platform/platform_namespace.h"

namespace varnix_ostrel::platform {

// Stores the low 32 bits of the counter in halves[0] and the high 32 bits in halves[1].
// On x86 this is RDTSC between two CPUID instructions, so the read is not reordered with the
// code around it; on 64-bit Arm the virtual counter CNTVCT_EL0 between two ISB barriers, for the
// same reason; elsewhere a high-resolution clock stands in.
void read_cycle_counter(std::uint32_t halves[2]);

}  // namespace varnix_ostrel::platform
