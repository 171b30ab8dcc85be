// SPDX-License-Identifier: MIT
// getrandom behind fill_system_random: the kernel's pool, which blocks only before it was ever
// seeded at boot.
#include "platform/system_random.h"

#include <sys/random.h>

#include <cerrno>

namespace varnix_ostrel::platform {

bool fill_system_random(std::uint8_t* dest, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = getrandom(dest + done, n - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace varnix_ostrel::platform
