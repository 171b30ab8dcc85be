// SPDX-License-Identifier: MIT
// The operating system's cryptographic random source, for values that must not be predictable.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform_namespace.h"

namespace varnix_ostrel::platform {

// Fills dest with n bytes from the system's source (getrandom on Linux, BCryptGenRandom on
// Windows). True when all n bytes came; false when the source is unavailable or failed, and then
// the content of dest is unspecified.
[[nodiscard]] bool fill_system_random(std::uint8_t* dest, std::size_t n);

}  // namespace varnix_ostrel::platform
