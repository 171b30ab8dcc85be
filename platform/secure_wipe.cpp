// SPDX-License-Identifier: MIT
// A wipe that survives dead-store elimination, also under link-time optimisation.
#include "platform/secure_wipe.h"

namespace varnix_ostrel::platform {

void secure_wipe(void* p, std::size_t n) {
    // Stores through a volatile pointer must all happen; the barrier then tells the compiler
    // that the memory may be read, so nothing after the call can make them dead.
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = 0;
#if defined(__GNUC__) || defined(__clang__)
    __asm__ __volatile__("" : : "r"(p) : "memory");
#endif
}

void push_back_wiping(std::string& s, char c) {
    if (s.size() == s.capacity()) {
        std::string bigger;
        bigger.reserve(s.capacity() * 2);
        bigger.assign(s);
        secure_wipe(s.data(), s.size());
        s.swap(bigger);
    }
    s.push_back(c);
}

}  // namespace varnix_ostrel::platform
