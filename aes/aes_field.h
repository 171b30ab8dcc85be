// SPDX-License-Identifier: MIT
// GF(2^8) and its tower GF((2^4)^2) at compile time, for the constant-time paths: the basis changes
// and the S-box's affine map as GF(2) matrices, from which those paths derive their circuits and
// nibble tables. Nothing here runs in the program; all of it is constants.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "aes/aes_tables.h"

namespace varnix_ostrel::aes::detail::field {

inline constexpr unsigned gf256_mul(unsigned a, unsigned b) {
    return detail::gf_mul(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b));
}

// Product in GF(2^4) modulo z^4 + z + 1, the lower level of the tower.
constexpr unsigned gf16_mul(unsigned a, unsigned b) {
    unsigned p = 0;
    for (int i = 0; i < 4; ++i) {
        if (b & 1) p ^= a;
        b >>= 1;
        a <<= 1;
        if (a & 0x10) a ^= 0x13;
    }
    return p;
}

// A root of z^4 + z + 1 inside GF(2^8): the image of z, which embeds GF(2^4) as a subfield.
constexpr unsigned find_zeta() {
    for (unsigned x = 2; x < 256; ++x) {
        const unsigned x2 = gf256_mul(x, x);
        if ((gf256_mul(x2, x2) ^ x ^ 1) == 0) return x;
    }
    return 0;
}
constexpr unsigned zeta = find_zeta();

// A tower element's lower half (four bits in the basis 1, z, z^2, z^3) as an element of GF(2^8).
constexpr unsigned embed16(unsigned v) {
    unsigned r = 0;
    unsigned power = 1;
    for (int j = 0; j < 4; ++j) {
        if ((v >> j) & 1) r ^= power;
        power = gf256_mul(power, zeta);
    }
    return r;
}

// The upper level is GF(2^4)[y] / (y^2 + y + lambda): the first lambda for which that polynomial
// has no root in GF(2^4), so it is irreducible.
constexpr unsigned find_lambda() {
    for (unsigned v = 1; v < 16; ++v) {
        bool has_root = false;
        for (unsigned u = 0; u < 16; ++u)
            if ((gf16_mul(u, u) ^ u ^ v) == 0) has_root = true;
        if (!has_root) return v;
    }
    return 0;
}
constexpr unsigned lambda = find_lambda();

// A root of y^2 + y + lambda in GF(2^8): the image of y.
constexpr unsigned find_eta() {
    for (unsigned x = 2; x < 256; ++x)
        if ((gf256_mul(x, x) ^ x ^ embed16(lambda)) == 0) return x;
    return 0;
}
constexpr unsigned eta = find_eta();

// An 8x8 matrix over GF(2): row i is a mask of the input bits that make output bit i.
struct bit_matrix {
    std::uint8_t rows[8];
};

constexpr bit_matrix from_columns(const unsigned (&cols)[8]) {
    bit_matrix m{};
    for (int i = 0; i < 8; ++i) {
        unsigned row = 0;
        for (int j = 0; j < 8; ++j) row |= ((cols[j] >> i) & 1u) << j;
        m.rows[i] = static_cast<std::uint8_t>(row);
    }
    return m;
}

constexpr unsigned apply(const bit_matrix& m, unsigned v) {
    unsigned r = 0;
    for (int i = 0; i < 8; ++i) {
        unsigned bits = m.rows[i] & v;
        unsigned parity = 0;
        for (; bits != 0; bits >>= 1) parity ^= bits & 1;
        r |= parity << i;
    }
    return r;
}

constexpr bit_matrix multiply(const bit_matrix& a, const bit_matrix& b) {
    unsigned cols[8] = {};
    for (int j = 0; j < 8; ++j) cols[j] = apply(a, apply(b, 1u << j));
    return from_columns(cols);
}

// Gauss-Jordan elimination; every matrix inverted here is invertible.
constexpr bit_matrix invert(const bit_matrix& m) {
    unsigned a[8] = {};
    unsigned inv[8] = {};
    for (int i = 0; i < 8; ++i) {
        a[i] = m.rows[i];
        inv[i] = 1u << i;
    }
    for (int col = 0; col < 8; ++col) {
        int pivot = col;
        while (((a[pivot] >> col) & 1) == 0) ++pivot;
        const unsigned ta = a[pivot];
        a[pivot] = a[col];
        a[col] = ta;
        const unsigned ti = inv[pivot];
        inv[pivot] = inv[col];
        inv[col] = ti;
        for (int r = 0; r < 8; ++r) {
            if (r != col && ((a[r] >> col) & 1)) {
                a[r] ^= a[col];
                inv[r] ^= inv[col];
            }
        }
    }
    bit_matrix out{};
    for (int i = 0; i < 8; ++i) out.rows[i] = static_cast<std::uint8_t>(inv[i]);
    return out;
}

// Tower coordinates (a0 in bits 0-3, a1 in bits 4-7 for a1 y + a0) to the AES field's bits.
constexpr bit_matrix tower_to_aes() {
    unsigned cols[8] = {};
    for (int j = 0; j < 4; ++j) {
        cols[j] = embed16(1u << j);
        cols[4 + j] = gf256_mul(embed16(1u << j), eta);
    }
    return from_columns(cols);
}

// The linear part of the S-box's affine map: bit i is the sum of input bits i, i+4 ... i+7.
constexpr bit_matrix affine_matrix() {
    bit_matrix m{};
    for (int i = 0; i < 8; ++i) {
        unsigned row = 0;
        for (int k : {0, 4, 5, 6, 7}) row |= 1u << ((i + k) % 8);
        m.rows[i] = static_cast<std::uint8_t>(row);
    }
    return m;
}

constexpr bit_matrix to_tower = invert(tower_to_aes());
// S(x) = A inv(x) + 0x63, the inversion taken in tower coordinates.
constexpr bit_matrix sbox_in = to_tower;
constexpr bit_matrix sbox_out = multiply(affine_matrix(), tower_to_aes());
// Si(x) = inv(A^-1 (x + 0x63)); the constant is added to the round keys instead.
constexpr bit_matrix inv_sbox_in = multiply(to_tower, invert(affine_matrix()));
constexpr bit_matrix inv_sbox_out = tower_to_aes();

// x -> lambda x^2 in GF(2^4), a linear map, as 4 rows over bits 0-3.
constexpr bit_matrix lambda_square() {
    unsigned cols[8] = {};
    for (int j = 0; j < 4; ++j) cols[j] = gf16_mul(lambda, gf16_mul(1u << j, 1u << j));
    return from_columns(cols);
}
constexpr bit_matrix lambda_sq = lambda_square();

// The scalar S-box these matrices make, checked against FIPS-197 at compile time.
constexpr unsigned gf256_inverse(unsigned x) {
    return detail::gf_inverse(static_cast<std::uint8_t>(x));
}
static_assert(zeta != 0 && lambda != 0 && eta != 0, "the tower field exists");
static_assert(apply(multiply(tower_to_aes(), to_tower), 0x5A) == 0x5A, "inverse basis change");
static_assert((apply(affine_matrix(), gf256_inverse(0x53)) ^ 0x63) == 0xED, "S(0x53) = 0xED");
static_assert((apply(affine_matrix(), gf256_inverse(0x00)) ^ 0x63) == 0x63, "S(0) = 0x63");

}  // namespace varnix_ostrel::aes::detail::field
