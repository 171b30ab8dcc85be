// SPDX-License-Identifier: MIT
// The operations of the vector-permute path on x86's 128-bit registers, one block each, and the
// rounds and entry points over them; aes_vperm.cpp includes it once for SSSE3 and once for AVX,
// whose three-operand shuffle spares the register copies SSSE3's needs, with VPERM_FN giving the
// instruction set.

using vec = __m128i;

VPERM_FN vec load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
VPERM_FN void store(uint8_t* p, vec v) {
    *reinterpret_cast<volatile detail::block_vector*>(p) =
        reinterpret_cast<detail::block_vector>(v);
}
VPERM_FN vec constant(const table16& t) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(t.v));
}
VPERM_FN vec splat(uint8_t b) {
    return _mm_set1_epi8(static_cast<char>(b));
}
VPERM_FN vec vxor(vec a, vec b) {
    return _mm_xor_si128(a, b);
}
VPERM_FN vec vand(vec a, vec b) {
    return _mm_and_si128(a, b);
}
// Byte i of the result is byte idx[i] of t, for indices 0..15.
VPERM_FN vec shuffle(vec t, vec idx) {
    return _mm_shuffle_epi8(t, idx);
}
VPERM_FN vec high_nibbles(vec x) {
    return _mm_and_si128(_mm_srli_epi16(x, 4), splat(0x0F));
}
// The value as it stands: the compiler keeps the sums it is part of from being regrouped,
// which it would do into a longer chain than the one the rounds lay out.
VPERM_FN vec settle(vec x) {
    __asm__("" : "+x"(x));
    return x;
}
VPERM_FN vec round_key(const uint32_t* rk, int r) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 4 * r));
}

#include "aes/aes_vperm_rounds.h"
// The entry points build on the rounds.
#include "aes/aes_vperm_entries.h"
