// A wipe that survives dead-store elimination, also under link-time optimisation.
#include "platform/secure_wipe.h"

void secure_wipe(void* p, std::size_t n) {
    // Stores through a volatile pointer must all happen; the barrier then tells the compiler
    // that the memory may be read, so nothing after the call can make them dead.
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = 0;
#if defined(__GNUC__) || defined(__clang__)
    __asm__ __volatile__("" : : "r"(p) : "memory");
#endif
}
