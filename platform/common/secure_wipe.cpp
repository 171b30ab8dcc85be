// SPDX-License-Identifier: MIT
// A wipe that survives dead-store elimination, also under link-time optimisation.
#include "platform/secure_wipe.h"

#include <cstring>

namespace varnix_ostrel::platform {

void secure_wipe(void* p, std::size_t n) {
    if (n == 0) return;  // memset wants a valid pointer even for no bytes
    // The library's memset, called through a pointer the compiler cannot see through, so the
    // call cannot be dropped; the barrier then tells the compiler that the memory may be read,
    // so nothing after the call can make its stores dead.
    void* (*volatile const fill)(void*, int, std::size_t) = std::memset;
    fill(p, 0, n);
#if defined(__GNUC__) || defined(__clang__)
    __asm__ __volatile__("" : : "r"(p) : "memory");
#endif
}

// Never inlined: the area must be a frame of its own, one level below the caller's.
__attribute__((noinline)) void wipe_stack_below(std::size_t n) {
    unsigned char area[max_stack_wipe];
    if (n > sizeof area) n = sizeof area;
    // The top of the area lies against this frame's return address and saved registers, the
    // bottom furthest from the caller. The library's memset, called through a pointer the
    // compiler cannot see through: an inlined one starts up slowly on a few hundred bytes, and
    // neither the call nor (after the barrier) its stores can be dropped as dead.
    void* (*volatile const fill)(void*, int, std::size_t) = std::memset;
    fill(area + sizeof area - n, 0, n);
    __asm__ __volatile__("" : : "r"(area) : "memory");
}

__attribute__((noinline)) void wipe_stack_after_fault() {
    unsigned char area[fault_stack_wipe];
    secure_wipe(area, sizeof area);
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
