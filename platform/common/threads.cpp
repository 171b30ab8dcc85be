// SPDX-License-Identifier: MIT
// The thread count rule, shared by the POSIX and Win32 builds.
#include "platform/threads.h"

#include <cstdlib>

namespace varnix_ostrel::platform {

unsigned choose_thread_count(const char* env_value, unsigned processors) {
    if (env_value != nullptr && *env_value != '\0') {
        unsigned n = 0;
        const char* p = env_value;
        // Stops counting once past the limit, so no length of digits can overflow.
        for (; *p >= '0' && *p <= '9'; ++p) {
            if (n <= aes_threads_limit) n = n * 10 + static_cast<unsigned>(*p - '0');
        }
        if (*p == '\0' && n >= 1 && n <= aes_threads_limit) return n;
    }
    if (processors == 0) return 1;
    return processors < default_thread_limit ? processors : default_thread_limit;
}

unsigned aes_thread_count() {
    return choose_thread_count(std::getenv("AES_THREADS"), usable_processors());
}

}  // namespace varnix_ostrel::platform
