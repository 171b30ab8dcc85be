// SPDX-License-Identifier: MIT
// FIPS-197 KeyExpansion for the instruction paths, each of which brings SubWord from an AES
// instruction of its own (x86 AESKEYGENASSIST, Armv8 AESE with a zero round key), so that
// building a schedule makes no lookup and takes no branch on a key byte.
#pragma once

#include <cstdint>
#include <cstring>

namespace varnix_ostrel::aes::detail {

// The words w[0 .. 4 (nk + 7) - 1] of the key: only the position decides which step a word
// takes. RotWord in the word convention moves every byte down one place. Both targets are
// little-endian, like the word convention, so the key's bytes are its first words as they stand.
template <int NK, typename SubWord>
inline void expand_key_words(const std::uint8_t* key, std::uint32_t* w, SubWord sub_word) {
    constexpr int words = 4 * (NK + 7);
    for (int i = 0; i < NK; ++i)
        w[i] = std::uint32_t{key[4 * i]} | std::uint32_t{key[4 * i + 1]} << 8 |
               std::uint32_t{key[4 * i + 2]} << 16 | std::uint32_t{key[4 * i + 3]} << 24;
    std::uint32_t rcon = 1;
#pragma GCC unroll 60
    for (int i = NK; i < words; ++i) {
        std::uint32_t t = w[i - 1];
        if (i % NK == 0) {
            const std::uint32_t s = sub_word(t);
            t = ((s >> 8) | (s << 24)) ^ rcon;
            rcon = (rcon << 1) ^ ((rcon >> 7) * 0x11B);
        } else if (NK == 8 && i % NK == 4) {
            t = sub_word(t);
        }
        w[i] = w[i - NK] ^ t;
    }
}

}  // namespace varnix_ostrel::aes::detail
