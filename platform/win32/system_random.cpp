// SPDX-License-Identifier: MIT
// BCryptGenRandom behind fill_system_random: the system's preferred generator, no provider to
// open.
#include "platform/system_random.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

namespace varnix_ostrel::platform {

bool fill_system_random(std::uint8_t* dest, std::size_t n) {
    // One call takes at most a ULONG's count; the IV asks for 16 bytes.
    while (n > 0) {
        const ULONG part = n > 0x10000000u ? 0x10000000u : static_cast<ULONG>(n);
        if (BCryptGenRandom(nullptr, dest, part, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
            return false;
        }
        dest += part;
        n -= part;
    }
    return true;
}

}  // namespace varnix_ostrel::platform
