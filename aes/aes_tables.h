// SPDX-License-Identifier: MIT
// The constant tables of the table-driven AES, generated at compile time from GF(2^8) arithmetic
// so the source shows how each entry is made while the binary holds only constants.
#pragma once

#include <array>
#include <cstdint>

namespace varnix_ostrel::aes {

namespace detail {

using word_table = std::array<std::uint32_t, 256>;
using table_set = std::array<word_table, 4>;

// Product in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
    std::uint8_t p = 0;
    for (int i = 0; i < 8; ++i) {
        if (b & 1) p ^= a;
        const bool carry = (a & 0x80) != 0;
        a = static_cast<std::uint8_t>(a << 1);
        if (carry) a ^= 0x1B;
        b >>= 1;
    }
    return p;
}

// a^254 is the multiplicative inverse of a, and maps 0 to 0 as FIPS-197 5.1.1 requires.
constexpr std::uint8_t gf_inverse(std::uint8_t a) {
    std::uint8_t result = 1;
    std::uint8_t power = a;
    for (int e = 254; e != 0; e >>= 1) {
        if (e & 1) result = gf_mul(result, power);
        power = gf_mul(power, power);
    }
    return result;
}

constexpr std::uint8_t rotl8(std::uint8_t x, int n) {
    return static_cast<std::uint8_t>((x << n) | (x >> (8 - n)));
}

// FIPS-197 5.1.1: the inverse followed by the affine transformation with constant 0x63.
constexpr std::array<std::uint8_t, 256> make_sbox() {
    std::array<std::uint8_t, 256> s{};
    for (int x = 0; x < 256; ++x) {
        const std::uint8_t b = gf_inverse(static_cast<std::uint8_t>(x));
        s[x] = static_cast<std::uint8_t>(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^
                                         0x63);
    }
    return s;
}

constexpr std::array<std::uint8_t, 256> sbox = make_sbox();

constexpr std::array<std::uint8_t, 256> make_inv_sbox() {
    std::array<std::uint8_t, 256> si{};
    for (int x = 0; x < 256; ++x) si[sbox[x]] = static_cast<std::uint8_t>(x);
    return si;
}

constexpr std::array<std::uint8_t, 256> inv_sbox = make_inv_sbox();

// Bytes b0..b3 of a word, b0 least significant.
constexpr std::uint32_t pack(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
    return std::uint32_t{b0} | std::uint32_t{b1} << 8 | std::uint32_t{b2} << 16 |
           std::uint32_t{b3} << 24;
}

// Rotation by k moves every byte up k positions.
constexpr std::uint32_t rotate_bytes(std::uint32_t w, int k) {
    return k == 0 ? w : (w << (8 * k)) | (w >> (32 - 8 * k));
}

// Table k holds the k = 0 entry rotated by k.
template <typename Entry>
constexpr table_set make_rotated(Entry entry) {
    table_set t{};
    for (int x = 0; x < 256; ++x) {
        const std::uint32_t w = entry(static_cast<std::uint8_t>(x));
        for (int k = 0; k < 4; ++k) t[k][x] = rotate_bytes(w, k);
    }
    return t;
}

constexpr std::uint32_t fwd_round_entry(std::uint8_t x) {
    const std::uint8_t s = sbox[x];
    return pack(gf_mul(2, s), s, s, gf_mul(3, s));
}

constexpr std::uint32_t inv_round_entry(std::uint8_t x) {
    const std::uint8_t s = inv_sbox[x];
    return pack(gf_mul(0x0E, s), gf_mul(0x09, s), gf_mul(0x0D, s), gf_mul(0x0B, s));
}

constexpr std::uint32_t inv_mix_entry(std::uint8_t x) {
    return pack(gf_mul(0x0E, x), gf_mul(0x09, x), gf_mul(0x0D, x), gf_mul(0x0B, x));
}

constexpr std::uint32_t fwd_last_entry(std::uint8_t x) {
    return sbox[x];
}
constexpr std::uint32_t inv_last_entry(std::uint8_t x) {
    return inv_sbox[x];
}

constexpr std::array<std::uint32_t, 10> make_round_constants() {
    std::array<std::uint32_t, 10> rc{};
    std::uint8_t r = 1;
    for (auto& c : rc) {
        c = r;
        r = gf_mul(r, 2);
    }
    return rc;
}

}  // namespace detail

// FIPS-197 Rcon: x^(i-1) in byte 0.
inline constexpr std::array<std::uint32_t, 10> round_constants = detail::make_round_constants();

// Entry x of table 0: bytes (2*S[x], S[x], S[x], 3*S[x]): SubBytes and MixColumns of one byte.
inline constexpr detail::table_set fwd_round_table = detail::make_rotated(detail::fwd_round_entry);
// S[x] in byte k of table k.
inline constexpr detail::table_set fwd_last_table = detail::make_rotated(detail::fwd_last_entry);
// Entry x of table 0: bytes (0E*Si[x], 09*Si[x], 0D*Si[x], 0B*Si[x]).
inline constexpr detail::table_set inv_round_table = detail::make_rotated(detail::inv_round_entry);
// Si[x] in byte k of table k.
inline constexpr detail::table_set inv_last_table = detail::make_rotated(detail::inv_last_entry);
// Entry x of table 0: bytes (0E*x, 09*x, 0D*x, 0B*x); InvMixColumns for the key schedules.
inline constexpr detail::table_set inv_mix_table = detail::make_rotated(detail::inv_mix_entry);

}  // namespace varnix_ostrel::aes
