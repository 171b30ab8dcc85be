// SPDX-License-Identifier: MIT
// The constant-time software path behind aes_impl.h: a bitsliced AES in plain C++, the same source
// on every processor. No branch and no memory address depends on a key or data byte, so the path
// leaks nothing through the cache or the branch predictor. It runs where the processor has neither
// AES instructions nor a byte shuffle for the vector-permute path (aes_vperm.cpp), whose key
// schedules are these too. Where there are 128-bit vectors, the bulk modes take eight blocks at
// once.
//
// Bitslicing: eight 64-bit words hold four blocks, word i holding bit i of all 64 bytes. Bit
// 16r + 4c + k of a word belongs to row r, column c of block k, so a MixColumns row rotation is a
// rotation of the whole word and ShiftRows a rotation within each 16-bit row group. SubBytes is a
// boolean circuit over the eight words: inversion in GF(2^8) computed in the tower field
// GF((2^4)^2), with the basis changes and the affine map as GF(2) matrices derived below at
// compile time.
#include <cstring>
#include <utility>

#include "aes/aes_field.h"
#include "aes/aes_impl.h"
#include "aes/block_store.h"
#include "aes/key_words.h"
#include "platform/secure_wipe.h"

namespace varnix_ostrel::aes {

namespace {

using namespace detail::field;
using std::size_t;
using std::uint32_t;
using std::uint64_t;
using std::uint8_t;

// ---- Bitsliced words ----
//
// W is uint64_t (four blocks) or a vector of them; every operation below is a bitwise one or a
// shift by a constant, so the code takes the same path whatever the bits are.

template <typename W>
struct planes {
    W p[8];
};

// A matrix as one constant, row i in bits 8i..8i+7, so that it can be a template argument.
constexpr uint64_t packed(const bit_matrix& m) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{m.rows[i]} << (8 * i);
    return v;
}

// Output bit I of matrix M is the exclusive or of the input planes its row names: a fixed chain
// of exclusive ors, chosen at compile time.
template <uint64_t M, int I, typename W, std::size_t... J>
inline W matrix_row(const W* in, std::index_sequence<J...>) {
    W acc{};
    ((acc = ((M >> (8 * I + J)) & 1) ? acc ^ in[J] : acc), ...);
    return acc;
}

template <uint64_t M, int N, typename W, std::size_t... I>
inline void apply_rows(const W* in, W* out, std::index_sequence<I...>) {
    ((out[I] = matrix_row<M, I>(in, std::make_index_sequence<N>{})), ...);
}

// An N x N matrix (N = 8, or 4 for a map of GF(2^4)); in and out must not overlap.
template <uint64_t M, int N = 8, typename W>
inline void apply_matrix(const W* in, W* out) {
    apply_rows<M, N>(in, out, std::make_index_sequence<N>{});
}

// GF(2^4) on four planes, basis 1, z, z^2, z^3, modulo z^4 + z + 1.
template <typename W>
inline void mul16(const W* a, const W* b, W* c) {
    const W p0 = a[0] & b[0];
    const W p1 = (a[0] & b[1]) ^ (a[1] & b[0]);
    const W p2 = (a[0] & b[2]) ^ (a[1] & b[1]) ^ (a[2] & b[0]);
    const W p3 = (a[0] & b[3]) ^ (a[1] & b[2]) ^ (a[2] & b[1]) ^ (a[3] & b[0]);
    const W p4 = (a[1] & b[3]) ^ (a[2] & b[2]) ^ (a[3] & b[1]);
    const W p5 = (a[2] & b[3]) ^ (a[3] & b[2]);
    const W p6 = a[3] & b[3];
    // z^4 = z + 1, z^5 = z^2 + z, z^6 = z^3 + z^2.
    c[0] = p0 ^ p4;
    c[1] = p1 ^ p4 ^ p5;
    c[2] = p2 ^ p5 ^ p6;
    c[3] = p3 ^ p6;
}

// Squaring is linear: (a0 + a1 z + a2 z^2 + a3 z^3)^2 = a0 + a2 + a2 z + (a1 + a3) z^2 + a3 z^3.
template <typename W>
inline void square16(const W* a, W* c) {
    c[0] = a[0] ^ a[2];
    c[1] = a[2];
    c[2] = a[1] ^ a[3];
    c[3] = a[3];
}

// d^-1 = d^14 = d^2 d^4 d^8, and 0 stays 0.
template <typename W>
inline void inverse16(const W* d, W* r) {
    W d2[4], d4[4], d8[4], d6[4];
    square16(d, d2);
    square16(d2, d4);
    square16(d4, d8);
    mul16(d2, d4, d6);
    mul16(d6, d8, r);
}

// The inverse of a1 y + a0 is (a1 y + a0 + a1) / d with d = lambda a1^2 + a0 a1 + a0^2, since
// y^2 = y + lambda; 0 maps to 0 as AES asks.
template <uint64_t In, uint64_t Out, typename W>
inline void sub_bytes(planes<W>& s) {
    W t[8];
    apply_matrix<In>(s.p, t);
    const W* a0 = t;
    const W* a1 = t + 4;
    W prod[4], sq0[4], lsq[4], d[4], dinv[4], sum[4], b[8];
    mul16(a0, a1, prod);
    square16(a0, sq0);
    apply_matrix<packed(lambda_sq), 4>(a1, lsq);
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        d[i] = prod[i] ^ sq0[i] ^ lsq[i];
        sum[i] = a0[i] ^ a1[i];
    }
    inverse16(d, dinv);
    mul16(sum, dinv, b);
    mul16(a1, dinv, b + 4);
    apply_matrix<Out>(b, s.p);
}

// ---- The linear layer on four blocks ----

// A 64-bit constant in every lane of W.
template <typename W>
inline W splat(uint64_t c) {
    return W{} + c;
}

template <typename W>
inline W rotr(W x, int n) {
    return (x >> n) | (x << (64 - n));
}

// Row r of column c becomes row r of column c - r: within row group r the nibbles rotate down by r.
template <typename W>
inline W shift_rows_plane(W x) {
    return (x & splat<W>(0x000000000000FFFF)) | ((x >> 4) & splat<W>(0x000000000FFF0000)) |
           ((x << 12) & splat<W>(0x00000000F0000000)) | ((x >> 8) & splat<W>(0x000000FF00000000)) |
           ((x << 8) & splat<W>(0x0000FF0000000000)) | ((x >> 12) & splat<W>(0x000F000000000000)) |
           ((x << 4) & splat<W>(0xFFF0000000000000));
}

template <typename W>
inline W inv_shift_rows_plane(W x) {
    return (x & splat<W>(0x000000000000FFFF)) | ((x << 4) & splat<W>(0x00000000FFF00000)) |
           ((x >> 12) & splat<W>(0x00000000000F0000)) | ((x >> 8) & splat<W>(0x000000FF00000000)) |
           ((x << 8) & splat<W>(0x0000FF0000000000)) | ((x << 12) & splat<W>(0xF000000000000000)) |
           ((x >> 4) & splat<W>(0x0FFF000000000000));
}

template <typename W>
inline void shift_rows(planes<W>& s) {
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) s.p[i] = shift_rows_plane(s.p[i]);
}

template <typename W>
inline void inv_shift_rows(planes<W>& s) {
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) s.p[i] = inv_shift_rows_plane(s.p[i]);
}

// Multiplication by x (2) of every byte: plane i of the product is plane i - 1, and plane 7
// folds back through x^8 = x^4 + x^3 + x + 1.
template <typename W>
inline void xtime(const W* t, W* out) {
    const W hi = t[7];
    out[7] = t[6];
    out[6] = t[5];
    out[5] = t[4];
    out[4] = t[3] ^ hi;
    out[3] = t[2] ^ hi;
    out[2] = t[1];
    out[1] = t[0] ^ hi;
    out[0] = hi;
}

// a'_r = 2 a_r + 3 a_(r+1) + a_(r+2) + a_(r+3) = 2 t_r + a_(r+1) + t_(r+2) with t_r = a_r +
// a_(r+1); the next row of a column is 16 bits up, so "r + 1" is a rotation of the whole word.
template <typename W>
inline void mix_columns(planes<W>& s) {
    W y[8], t[8], t2[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        y[i] = rotr(s.p[i], 16);
        t[i] = s.p[i] ^ y[i];
    }
    xtime(t, t2);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) s.p[i] = t2[i] ^ y[i] ^ rotr(t[i], 32);
}

// InvMixColumns = MixColumns after a_r += 4 (a_r + a_(r+2)): the inverse matrix factors as the
// forward one times (5 0 4 0 / 0 5 0 4 / 4 0 5 0 / 0 4 0 5).
template <typename W>
inline void inv_mix_columns(planes<W>& s) {
    W u[8], u2[8], u4[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) u[i] = s.p[i] ^ rotr(s.p[i], 32);
    xtime(u, u2);
    xtime(u2, u4);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) s.p[i] ^= u4[i];
    mix_columns(s);
}

template <typename W, typename K>
inline void add_round_key(planes<W>& s, const planes<K>& k) {
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) s.p[i] ^= k.p[i];
}

// ---- Bytes to planes and back ----

inline uint64_t load_le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

inline void store_le64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Byte i of a 32-bit value to byte 2i.
inline uint64_t spread_bytes(uint64_t x) {
    x &= 0xFFFFFFFF;
    x = (x | x << 16) & 0x0000FFFF0000FFFF;
    return (x | x << 8) & 0x00FF00FF00FF00FF;
}

// Byte 2i to byte i: the inverse of spread_bytes on its image.
inline uint64_t gather_bytes(uint64_t x) {
    x &= 0x00FF00FF00FF00FF;
    x = (x | x >> 8) & 0x0000FFFF0000FFFF;
    return (x | x >> 16) & 0xFFFFFFFF;
}

// Exchanges bits q + n of a with bits q of b, for the q in mask.
inline void swap_move(uint64_t& a, uint64_t& b, int n, uint64_t mask) {
    const uint64_t t = ((a >> n) ^ b) & mask;
    b ^= t;
    a ^= t << n;
}

// For each byte position, the 8x8 bit matrix (word m, bit t) becomes (word t, bit m). Its own
// inverse.
inline void transpose(uint64_t (&w)[8]) {
    for (int m = 0; m < 8; m += 2) swap_move(w[m], w[m + 1], 1, 0x5555555555555555);
    for (int m : {0, 1, 4, 5}) swap_move(w[m], w[m + 2], 2, 0x3333333333333333);
    for (int m = 0; m < 4; ++m) swap_move(w[m], w[m + 4], 4, 0x0F0F0F0F0F0F0F0F);
}

// Bit 16r + 4c + k of plane i is bit i of byte 4c + r of block k. After the transpose, bit 8b + m
// of plane i comes from byte b of word m, so word 4 (c mod 2) + k gets byte 2r + c / 2 = byte
// 4c + r of block k: columns 0 and 2 of a block interleaved, and columns 1 and 3.
inline void pack4(const uint8_t* in, int blocks, planes<uint64_t>& s) {
    uint64_t(&w)[8] = s.p;
    for (int k = 0; k < 4; ++k) {
        uint64_t lo = 0, hi = 0;
        if (k < blocks) {
            lo = load_le64(in + 16 * k);
            hi = load_le64(in + 16 * k + 8);
        }
        w[k] = spread_bytes(lo) | spread_bytes(hi) << 8;
        w[4 + k] = spread_bytes(lo >> 32) | spread_bytes(hi >> 32) << 8;
    }
    transpose(w);
}

// Four blocks of 16 bytes from the planes, into out[0..63].
inline void unpack4(planes<uint64_t> s, uint8_t* out) {
    uint64_t(&w)[8] = s.p;
    transpose(w);
    for (int k = 0; k < 4; ++k) {
        const uint64_t lo = gather_bytes(w[k]) | gather_bytes(w[4 + k]) << 32;
        const uint64_t hi = gather_bytes(w[k] >> 8) | gather_bytes(w[4 + k] >> 8) << 32;
        store_le64(out + 16 * k, lo);
        store_le64(out + 16 * k + 8, hi);
    }
}

// The bulk modes take eight blocks at once where the processor has 128-bit vector registers
// (SSE2 on x86-64, NEON on 64-bit Arm): two words of four blocks side by side in one register.
#if defined(__SSE2__) || defined(__ARM_NEON)
typedef uint64_t wide_word __attribute__((vector_size(16)));

inline void pack(const uint8_t* in, int blocks, planes<wide_word>& s) {
    planes<uint64_t> a, b;
    pack4(in, blocks < 4 ? blocks : 4, a);
    pack4(blocks > 4 ? in + 64 : in, blocks > 4 ? blocks - 4 : 0, b);
    for (int i = 0; i < 8; ++i) s.p[i] = wide_word{a.p[i], b.p[i]};
}

inline void unpack(const planes<wide_word>& s, uint8_t* out) {
    planes<uint64_t> a, b;
    for (int i = 0; i < 8; ++i) {
        a.p[i] = s.p[i][0];
        b.p[i] = s.p[i][1];
    }
    unpack4(a, out);
    unpack4(b, out + 64);
}

using bulk_word = wide_word;
#else
using bulk_word = uint64_t;
#endif

inline void pack(const uint8_t* in, int blocks, planes<uint64_t>& s) {
    pack4(in, blocks, s);
}

inline void unpack(const planes<uint64_t>& s, uint8_t* out) {
    unpack4(s, out);
}

// Blocks in one word of W.
template <typename W>
constexpr int lanes_of = static_cast<int>(4 * sizeof(W) / sizeof(uint64_t));

// ---- Round keys ----

// S-box outputs carry the affine constant 0x63 (planes 0, 1, 5 and 6); adding it to the round key
// that follows instead costs nothing, since ShiftRows moves bytes and MixColumns maps a column of
// equal bytes to itself. For the inverse S-box, whose input needs the constant, it goes into the
// key before.
constexpr uint64_t affine_constant_planes = 0x63;

// One round key (four schedule words) in every block lane; with_constant adds 0x63 to each byte.
inline planes<uint64_t> slice_round_key(const uint32_t* rk, bool with_constant) {
    uint8_t bytes[16];
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) bytes[4 * c + r] = static_cast<uint8_t>(rk[c] >> (8 * r));
    planes<uint64_t> k;
    pack4(bytes, 1, k);
    platform::secure_wipe(bytes, sizeof bytes);
    for (int i = 0; i < 8; ++i) {
        uint64_t x = k.p[i];
        x |= x << 1;
        x |= x << 2;
        if (with_constant && ((affine_constant_planes >> i) & 1)) x = ~x;
        k.p[i] = x;
    }
    return k;
}

// All round keys of a schedule, sliced once for a bulk call.
struct sliced_keys {
    planes<uint64_t> k[15];
};

inline void slice_enc_keys(const uint32_t* rk, int nr, sliced_keys& keys) {
    for (int r = 0; r <= nr; ++r) keys.k[r] = slice_round_key(rk + 4 * r, r != 0);
}

inline void slice_dec_keys(const uint32_t* rk, int nr, sliced_keys& keys) {
    for (int r = 0; r <= nr; ++r) keys.k[r] = slice_round_key(rk + 4 * r, r != nr);
}

// ---- Rounds ----

// key(r) gives round key r as planes, the affine constant folded in as above.
template <typename W, typename Key>
inline void encrypt_planes(planes<W>& s, int nr, Key key) {
    add_round_key(s, key(0));
    for (int r = 1; r < nr; ++r) {
        sub_bytes<packed(sbox_in), packed(sbox_out)>(s);
        shift_rows(s);
        mix_columns(s);
        add_round_key(s, key(r));
    }
    sub_bytes<packed(sbox_in), packed(sbox_out)>(s);
    shift_rows(s);
    add_round_key(s, key(nr));
}

// The equivalent inverse cipher: its middle round keys already went through InvMixColumns.
template <typename W, typename Key>
inline void decrypt_planes(planes<W>& s, int nr, Key key) {
    add_round_key(s, key(0));
    for (int r = 1; r < nr; ++r) {
        sub_bytes<packed(inv_sbox_in), packed(inv_sbox_out)>(s);
        inv_shift_rows(s);
        inv_mix_columns(s);
        add_round_key(s, key(r));
    }
    sub_bytes<packed(inv_sbox_in), packed(inv_sbox_out)>(s);
    inv_shift_rows(s);
    add_round_key(s, key(nr));
}

// ---- Entry points ----

// A lone block slices each round key as it goes, so its frame stays small for the caller's wipe.
void encrypt_one(const uint8_t* in, uint8_t* out, const uint32_t* rk, int nr) {
    planes<uint64_t> s;
    pack(in, 1, s);
    encrypt_planes(s, nr, [rk](int r) { return slice_round_key(rk + 4 * r, r != 0); });
    uint8_t buf[64];
    unpack(s, buf);
    detail::store_block(out, buf);
    platform::secure_wipe(buf, sizeof buf);
}

void decrypt_one(const uint8_t* in, uint8_t* out, const uint32_t* rk, int nr) {
    planes<uint64_t> s;
    pack(in, 1, s);
    decrypt_planes(s, nr, [rk, nr](int r) { return slice_round_key(rk + 4 * r, r != nr); });
    uint8_t buf[64];
    unpack(s, buf);
    detail::store_block(out, buf);
    platform::secure_wipe(buf, sizeof buf);
}

constexpr int lanes = lanes_of<bulk_word>;

// Every block on its own, a word of blocks at a time; a group is read whole before it is written,
// so in == out works. Each block goes out through store_block, in ascending order.
template <bool Encrypt>
void ecb_many(const uint8_t* in, uint8_t* out, size_t blocks, const uint32_t* rk, int nr) {
    sliced_keys keys;
    if (Encrypt) {
        slice_enc_keys(rk, nr, keys);
    } else {
        slice_dec_keys(rk, nr, keys);
    }
    const auto key = [&keys](int r) -> const planes<uint64_t>& { return keys.k[r]; };
    uint8_t buf[16 * lanes];
    while (blocks != 0) {
        const int n = blocks < lanes ? static_cast<int>(blocks) : lanes;
        planes<bulk_word> s;
        pack(in, n, s);
        if (Encrypt) {
            encrypt_planes(s, nr, key);
        } else {
            decrypt_planes(s, nr, key);
        }
        unpack(s, buf);
        for (int k = 0; k < n; ++k) detail::store_block(out + 16 * k, buf + 16 * k);
        in += 16 * n;
        out += 16 * n;
        blocks -= static_cast<size_t>(n);
    }
    platform::secure_wipe(buf, sizeof buf);
    platform::secure_wipe(&keys, sizeof keys);
}

void encrypt_many(const uint8_t* in, uint8_t* out, size_t blocks, const uint32_t* rk, int nr) {
    ecb_many<true>(in, out, blocks, rk, nr);
}

void decrypt_many(const uint8_t* in, uint8_t* out, size_t blocks, const uint32_t* rk, int nr) {
    ecb_many<false>(in, out, blocks, rk, nr);
}

// Serial by nature: one block in the first lane at a time.
void encrypt_chain(const uint8_t* in, uint8_t* out, size_t blocks, uint8_t chain[16],
                   const uint32_t* rk, int nr) {
    sliced_keys keys;
    slice_enc_keys(rk, nr, keys);
    const auto key = [&keys](int r) -> const planes<uint64_t>& { return keys.k[r]; };
    uint8_t c[16];
    uint8_t buf[16 * lanes_of<uint64_t>];
    std::memcpy(c, chain, 16);
    for (; blocks != 0; --blocks, in += 16, out += 16) {
        for (int i = 0; i < 16; ++i) c[i] ^= in[i];
        planes<uint64_t> s;
        pack(c, 1, s);
        encrypt_planes(s, nr, key);
        unpack(s, buf);
        std::memcpy(c, buf, 16);
        detail::store_block(out, c);
    }
    std::memcpy(chain, c, 16);
    platform::secure_wipe(buf, sizeof buf);
    platform::secure_wipe(c, sizeof c);
    platform::secure_wipe(&keys, sizeof keys);
}

// A word of blocks at a time. The group's ciphertext is copied before any output is written, so in
// == out works; `prev` is the block before the group.
void decrypt_chain(const uint8_t* in, uint8_t* out, size_t blocks, uint8_t chain[16],
                   const uint32_t* rk, int nr) {
    sliced_keys keys;
    slice_dec_keys(rk, nr, keys);
    const auto key = [&keys](int r) -> const planes<uint64_t>& { return keys.k[r]; };
    uint8_t prev[16];
    uint8_t cipher[16 * lanes];
    uint8_t buf[16 * lanes];
    std::memcpy(prev, chain, 16);
    while (blocks != 0) {
        const int n = blocks < lanes ? static_cast<int>(blocks) : lanes;
        std::memcpy(cipher, in, 16 * static_cast<size_t>(n));
        planes<bulk_word> s;
        pack(cipher, n, s);
        decrypt_planes(s, nr, key);
        unpack(s, buf);
        for (int i = 0; i < 16; ++i) buf[i] ^= prev[i];
        for (int i = 16; i < 16 * n; ++i) buf[i] ^= cipher[i - 16];
        for (int k = 0; k < n; ++k) detail::store_block(out + 16 * k, buf + 16 * k);
        std::memcpy(prev, cipher + 16 * (n - 1), 16);
        in += 16 * n;
        out += 16 * n;
        blocks -= static_cast<size_t>(n);
    }
    std::memcpy(chain, prev, 16);
    platform::secure_wipe(buf, sizeof buf);
    platform::secure_wipe(cipher, sizeof cipher);
    platform::secure_wipe(prev, sizeof prev);
    platform::secure_wipe(&keys, sizeof keys);
}

// ---- Key schedules ----

// SubWord through the same circuit, the four bytes of the word in bits 0-3 of the planes.
uint32_t sub_word(uint32_t u) {
    planes<uint32_t> s;
    for (int i = 0; i < 8; ++i) {
        uint32_t plane = 0;
        for (int b = 0; b < 4; ++b) plane |= ((u >> (8 * b + i)) & 1) << b;
        s.p[i] = plane;
    }
    sub_bytes<packed(sbox_in), packed(sbox_out)>(s);
    uint32_t v = 0;
    for (int i = 0; i < 8; ++i)
        for (int b = 0; b < 4; ++b) v |= ((s.p[i] >> b) & 1) << (8 * b + i);
    return v ^ 0x63636363;
}

// Multiplication by 2 of each byte of a word, without a branch on the top bits.
inline uint32_t xtime_word(uint32_t w) {
    const uint32_t m = (w >> 7) & 0x01010101;
    return ((w & 0x7F7F7F7F) << 1) ^ (m << 4) ^ (m << 3) ^ (m << 1) ^ m;
}

inline uint32_t rotr32(uint32_t w, int n) {
    return (w >> n) | (w << (32 - n));
}

// InvMixColumns of one column: a'_r = 14 a_r + 11 a_(r+1) + 13 a_(r+2) + 9 a_(r+3).
uint32_t inv_mix(uint32_t w) {
    const uint32_t x2 = xtime_word(w);
    const uint32_t x4 = xtime_word(x2);
    const uint32_t x8 = xtime_word(x4);
    return (x8 ^ x4 ^ x2) ^ rotr32(x8 ^ x2 ^ w, 8) ^ rotr32(x8 ^ x4 ^ w, 16) ^ rotr32(x8 ^ w, 24);
}

}  // namespace

void detail::expand_enc_key_constant_time(const uint8_t* key, uint32_t* w, int nr) {
    switch (nr) {
        case 10:
            detail::expand_key_words<4>(key, w, sub_word);
            break;
        case 12:
            detail::expand_key_words<6>(key, w, sub_word);
            break;
        default:
            detail::expand_key_words<8>(key, w, sub_word);
            break;
    }
}

// The forward words expanded in place, then round keys j and nr - j swapped, the ones strictly
// between the first and the last passed through InvMixColumns.
void detail::expand_dec_key_constant_time(const uint8_t* key, uint32_t* rk, int nr) {
    expand_enc_key_constant_time(key, rk, nr);
    for (int j = 0; 2 * j <= nr; ++j) {
        uint32_t* a = rk + 4 * j;
        uint32_t* b = rk + 4 * (nr - j);
        for (int c = 0; c < 4; ++c) {
            const uint32_t x = a[c];
            const uint32_t y = b[c];
            if (j == 0) {
                a[c] = y;
                b[c] = x;
            } else if (a == b) {
                a[c] = inv_mix(x);
            } else {
                a[c] = inv_mix(y);
                b[c] = inv_mix(x);
            }
        }
    }
}

// Its lone blocks spill planes of the block and the round keys.
const detail::aes_impl detail::bitsliced_impl = {
    encrypt_one,
    decrypt_one,
    encrypt_many,
    decrypt_many,
    encrypt_chain,
    decrypt_chain,
    true,
    expand_enc_key_constant_time,
    expand_dec_key_constant_time,
};

}  // namespace varnix_ostrel::aes
