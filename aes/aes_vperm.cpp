// SPDX-License-Identifier: MIT
// The vector-permute path behind aes_impl.h: AES in constant time on 128-bit registers with a
// byte shuffle (SSSE3's PSHUFB on x86, 64-bit and 32-bit; NEON's TBL on 64-bit Arm). Every
// secret-dependent lookup is a shuffle of a 16-entry table held in a register, so no memory address
// and no branch depends on key or data. A lone block costs one block's work, which is what
// bitslicing cannot offer a CBC chain.
//
// SubBytes runs in the tower field GF((2^4)^2): the byte's two nibbles index tables of the basis
// change, and products in GF(2^4) are exp(log a + log b), the logarithms and the exponentials being
// nibble tables too. ShiftRows and the row rotations of MixColumns are byte shuffles. The key
// schedules are the bitsliced path's, constant time as well.
#include "aes/aes_field.h"
#include "aes/aes_impl.h"

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define VPERM_TARGET __attribute__((target("sse2,ssse3")))
#define VPERM_BUILT 1
#elif defined(__aarch64__)
#include <arm_neon.h>
#define VPERM_TARGET
#define VPERM_BUILT 1
#else
#define VPERM_BUILT 0
#endif

#if VPERM_BUILT

namespace {

using namespace aes_detail::field;
using std::size_t;
using std::uint32_t;
using std::uint8_t;

// ---- The nibble tables and byte shuffles, at compile time ----

struct table16 {
    alignas(16) uint8_t v[16];
};

// A 16-entry table of f(n) for nibbles n.
template <typename F>
constexpr table16 make_table(F f) {
    table16 t{};
    for (unsigned n = 0; n < 16; ++n) t.v[n] = static_cast<uint8_t>(f(n));
    return t;
}

// z generates the multiplicative group of GF(2^4) (z^4 + z + 1 is primitive): the logarithm of 0
// is 0xC0, which keeps every sum with it at 0xC0 or above, where the exponential tables give 0.
constexpr unsigned gf16_exp(unsigned i) {
    unsigned r = 1;
    for (unsigned k = 0; k < i % 15; ++k) r = gf16_mul(r, 2);
    return r;
}

constexpr unsigned gf16_log(unsigned v) {
    for (unsigned i = 0; i < 15; ++i)
        if (gf16_exp(i) == v) return i;
    return 0xC0;
}

// The tables of one direction of SubBytes: in_lo[x mod 16] + in_hi[x / 16] is the input in tower
// coordinates (a0 + 16 a1), out0[b0] + out1[b1] the output byte, constants included.
struct sbox_tables {
    table16 in_lo, in_hi, out0, out1;
};

constexpr sbox_tables fwd_tables = {
    make_table([](unsigned n) { return apply(sbox_in, n); }),
    make_table([](unsigned n) { return apply(sbox_in, n << 4); }),
    make_table([](unsigned n) { return apply(sbox_out, n) ^ 0x63; }),
    make_table([](unsigned n) { return apply(sbox_out, n << 4); }),
};

// The inverse S-box takes its input through the inverse affine map, constant 0x63 first.
constexpr sbox_tables inv_tables = {
    make_table([](unsigned n) { return apply(inv_sbox_in, n ^ 0x63); }),
    make_table([](unsigned n) { return apply(inv_sbox_in, n << 4); }),
    make_table([](unsigned n) { return apply(inv_sbox_out, n); }),
    make_table([](unsigned n) { return apply(inv_sbox_out, n << 4); }),
};

constexpr table16 log_table = make_table([](unsigned n) { return gf16_log(n); });
// log(1/v) = -log v, and 0 keeps its marker.
constexpr table16 neg_log_table =
    make_table([](unsigned n) { return n == 0 ? 0xC0u : (15 - gf16_log(n)) % 15; });
// exp of the sums 0..15 and of 16..31 (those above 28 never occur).
constexpr table16 exp_lo_table = make_table([](unsigned n) { return gf16_exp(n); });
constexpr table16 exp_hi_table = make_table([](unsigned n) { return gf16_exp(n + 16); });
constexpr table16 square_table = make_table([](unsigned n) { return gf16_mul(n, n); });
constexpr table16 lambda_square_table =
    make_table([](unsigned n) { return gf16_mul(lambda, gf16_mul(n, n)); });

static_assert(gf16_log(1) == 0 && gf16_exp(gf16_log(13)) == 13, "z generates GF(2^4)");
static_assert(apply(sbox_out, apply(to_tower, 0)) == 0, "linear maps fix 0");

// Byte 4c + r of a block is row r of column c. shuffle(x, t) takes byte t[i] of x to byte i.
constexpr unsigned at(int c, int r) {
    return static_cast<unsigned>(4 * ((c + 4) % 4) + (r + 4) % 4);
}
constexpr table16 shift_rows_idx = make_table([](unsigned i) {
    const int c = static_cast<int>(i / 4), r = static_cast<int>(i % 4);
    return at(c + r, r);
});
constexpr table16 inv_shift_rows_idx = make_table([](unsigned i) {
    const int c = static_cast<int>(i / 4), r = static_cast<int>(i % 4);
    return at(c - r, r);
});
constexpr table16 rot1_idx = make_table([](unsigned i) {
    const int c = static_cast<int>(i / 4), r = static_cast<int>(i % 4);
    return at(c, r + 1);
});
constexpr table16 rot2_idx = make_table([](unsigned i) {
    const int c = static_cast<int>(i / 4), r = static_cast<int>(i % 4);
    return at(c, r + 2);
});
// Row r + 1 of ShiftRows' output, straight from its input.
constexpr table16 shift_rows_rot1_idx = make_table([](unsigned i) {
    const int c = static_cast<int>(i / 4), r = static_cast<int>(i % 4);
    return at(c + r + 1, r + 1);
});

// ---- The operations on registers, per instruction set ----

#if defined(__x86_64__) || defined(__i386__)
using vec = __m128i;

VPERM_TARGET inline vec load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
VPERM_TARGET inline void store(uint8_t* p, vec v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
VPERM_TARGET inline vec constant(const table16& t) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(t.v));
}
VPERM_TARGET inline vec splat(uint8_t b) {
    return _mm_set1_epi8(static_cast<char>(b));
}
VPERM_TARGET inline vec vxor(vec a, vec b) {
    return _mm_xor_si128(a, b);
}
VPERM_TARGET inline vec vand(vec a, vec b) {
    return _mm_and_si128(a, b);
}
VPERM_TARGET inline vec vor(vec a, vec b) {
    return _mm_or_si128(a, b);
}
// Byte i of the result is byte idx[i] of t, for indices 0..15.
VPERM_TARGET inline vec shuffle(vec t, vec idx) {
    return _mm_shuffle_epi8(t, idx);
}
VPERM_TARGET inline vec high_nibbles(vec x) {
    return _mm_and_si128(_mm_srli_epi16(x, 4), splat(0x0F));
}
VPERM_TARGET inline vec add_saturated(vec a, vec b) {
    return _mm_adds_epu8(a, b);
}
// exp of sums s (0..28, or 0xC0 and above for a zero factor). PSHUFB gives 0 for an index with
// its top bit set and else looks at the low nibble only: s + 0x70 keeps 0..15 and pushes 16 and up
// past 0x7F; s - 16 sends 0..15 and the markers to 0xB0 and up.
VPERM_TARGET inline vec exp_of_sum(vec s) {
    const vec lo = _mm_shuffle_epi8(constant(exp_lo_table), _mm_adds_epu8(s, splat(0x70)));
    const vec hi = _mm_shuffle_epi8(constant(exp_hi_table), _mm_sub_epi8(s, splat(16)));
    return _mm_or_si128(lo, hi);
}
// 2 times each byte: doubled, and 0x1B added where the top bit was set.
VPERM_TARGET inline vec xtime(vec x) {
    const vec top = _mm_cmpgt_epi8(_mm_setzero_si128(), x);
    return _mm_xor_si128(_mm_add_epi8(x, x), _mm_and_si128(top, splat(0x1B)));
}
#else
using vec = uint8x16_t;

inline vec load(const uint8_t* p) {
    return vld1q_u8(p);
}
inline void store(uint8_t* p, vec v) {
    vst1q_u8(p, v);
}
inline vec constant(const table16& t) {
    return vld1q_u8(t.v);
}
inline vec splat(uint8_t b) {
    return vdupq_n_u8(b);
}
inline vec vxor(vec a, vec b) {
    return veorq_u8(a, b);
}
inline vec vand(vec a, vec b) {
    return vandq_u8(a, b);
}
inline vec vor(vec a, vec b) {
    return vorrq_u8(a, b);
}
inline vec shuffle(vec t, vec idx) {
    return vqtbl1q_u8(t, idx);
}
inline vec high_nibbles(vec x) {
    return vshrq_n_u8(x, 4);
}
inline vec add_saturated(vec a, vec b) {
    return vqaddq_u8(a, b);
}
// TBL gives 0 for any index from 16 up, so each table sees only its own range of sums.
inline vec exp_of_sum(vec s) {
    return vorrq_u8(vqtbl1q_u8(constant(exp_lo_table), s),
                    vqtbl1q_u8(constant(exp_hi_table), vsubq_u8(s, splat(16))));
}
inline vec xtime(vec x) {
    const vec top = vreinterpretq_u8_s8(vshrq_n_s8(vreinterpretq_s8_u8(x), 7));
    return veorq_u8(vshlq_n_u8(x, 1), vandq_u8(top, splat(0x1B)));
}
#endif

// ---- Rounds ----

// The inverse of a1 y + a0 is (a1 y + a0 + a1) / d with d = lambda a1^2 + a0 a1 + a0^2, all in
// GF(2^4); 0 maps to 0.
VPERM_TARGET inline vec sub_bytes(vec x, const sbox_tables& t) {
    const vec low = splat(0x0F);
    const vec u =
        vxor(shuffle(constant(t.in_lo), vand(x, low)), shuffle(constant(t.in_hi), high_nibbles(x)));
    const vec a0 = vand(u, low);
    const vec a1 = high_nibbles(u);
    const vec log_a0 = shuffle(constant(log_table), a0);
    const vec log_a1 = shuffle(constant(log_table), a1);
    const vec d =
        vxor(exp_of_sum(add_saturated(log_a0, log_a1)),
             vxor(shuffle(constant(square_table), a0), shuffle(constant(lambda_square_table), a1)));
    const vec log_inv_d = shuffle(constant(neg_log_table), d);
    const vec b1 = exp_of_sum(add_saturated(log_a1, log_inv_d));
    const vec log_sum = shuffle(constant(log_table), vxor(a0, a1));
    const vec b0 = exp_of_sum(add_saturated(log_sum, log_inv_d));
    return vxor(shuffle(constant(t.out0), b0), shuffle(constant(t.out1), b1));
}

VPERM_TARGET inline vec round_key(const uint32_t* rk, int r) {
    return load(reinterpret_cast<const uint8_t*>(rk + 4 * r));
}

// a'_r = 2 (a_r + a_(r+1)) + a_(r+1) + (a_(r+2) + a_(r+3)), the rows rotated by shuffles.
VPERM_TARGET inline vec mix_columns(vec x, vec next_row) {
    const vec t = vxor(x, next_row);
    return vxor(vxor(xtime(t), next_row), shuffle(t, constant(rot2_idx)));
}

VPERM_TARGET inline vec fwd_round(vec s, vec k) {
    const vec sb = sub_bytes(s, fwd_tables);
    const vec x = shuffle(sb, constant(shift_rows_idx));
    const vec y = shuffle(sb, constant(shift_rows_rot1_idx));
    return vxor(mix_columns(x, y), k);
}

VPERM_TARGET inline vec fwd_last_round(vec s, vec k) {
    return vxor(shuffle(sub_bytes(s, fwd_tables), constant(shift_rows_idx)), k);
}

// InvMixColumns = MixColumns after a_r += 4 (a_r + a_(r+2)).
VPERM_TARGET inline vec inv_round(vec s, vec k) {
    vec x = shuffle(sub_bytes(s, inv_tables), constant(inv_shift_rows_idx));
    const vec u = vxor(x, shuffle(x, constant(rot2_idx)));
    x = vxor(x, xtime(xtime(u)));
    return vxor(mix_columns(x, shuffle(x, constant(rot1_idx))), k);
}

VPERM_TARGET inline vec inv_last_round(vec s, vec k) {
    return vxor(shuffle(sub_bytes(s, inv_tables), constant(inv_shift_rows_idx)), k);
}

// N blocks through all rounds side by side, so the shuffles of one fill the latencies of another.
template <int N>
VPERM_TARGET inline void encrypt_lanes(vec (&s)[N], const uint32_t* rk, int nr) {
    const vec k0 = round_key(rk, 0);
#pragma GCC unroll 4
    for (int i = 0; i < N; ++i) s[i] = vxor(s[i], k0);
    for (int r = 1; r < nr; ++r) {
        const vec k = round_key(rk, r);
#pragma GCC unroll 4
        for (int i = 0; i < N; ++i) s[i] = fwd_round(s[i], k);
    }
    const vec kl = round_key(rk, nr);
#pragma GCC unroll 4
    for (int i = 0; i < N; ++i) s[i] = fwd_last_round(s[i], kl);
}

template <int N>
VPERM_TARGET inline void decrypt_lanes(vec (&s)[N], const uint32_t* rk, int nr) {
    const vec k0 = round_key(rk, 0);
#pragma GCC unroll 4
    for (int i = 0; i < N; ++i) s[i] = vxor(s[i], k0);
    for (int r = 1; r < nr; ++r) {
        const vec k = round_key(rk, r);
#pragma GCC unroll 4
        for (int i = 0; i < N; ++i) s[i] = inv_round(s[i], k);
    }
    const vec kl = round_key(rk, nr);
#pragma GCC unroll 4
    for (int i = 0; i < N; ++i) s[i] = inv_last_round(s[i], kl);
}

// ---- Entry points ----

VPERM_TARGET void encrypt_one(const uint8_t* in, uint8_t* out, const uint32_t* rk, int nr) {
    vec s[1] = {load(in)};
    encrypt_lanes(s, rk, nr);
    store(out, s[0]);
}

VPERM_TARGET void decrypt_one(const uint8_t* in, uint8_t* out, const uint32_t* rk, int nr) {
    vec s[1] = {load(in)};
    decrypt_lanes(s, rk, nr);
    store(out, s[0]);
}

constexpr int lanes = 4;

// A group is loaded whole before it is stored, so in == out works; one 16-byte store a block, in
// ascending order.
template <bool Encrypt>
VPERM_TARGET void ecb_many(const uint8_t* in, uint8_t* out, size_t blocks, const uint32_t* rk,
                           int nr) {
    for (; blocks >= lanes; blocks -= lanes, in += 16 * lanes, out += 16 * lanes) {
        vec s[lanes];
#pragma GCC unroll 4
        for (int i = 0; i < lanes; ++i) s[i] = load(in + 16 * i);
        if (Encrypt) {
            encrypt_lanes(s, rk, nr);
        } else {
            decrypt_lanes(s, rk, nr);
        }
#pragma GCC unroll 4
        for (int i = 0; i < lanes; ++i) store(out + 16 * i, s[i]);
    }
    for (; blocks != 0; --blocks, in += 16, out += 16) {
        if (Encrypt) {
            encrypt_one(in, out, rk, nr);
        } else {
            decrypt_one(in, out, rk, nr);
        }
    }
}

VPERM_TARGET void encrypt_many(const uint8_t* in, uint8_t* out, size_t blocks, const uint32_t* rk,
                               int nr) {
    ecb_many<true>(in, out, blocks, rk, nr);
}

VPERM_TARGET void decrypt_many(const uint8_t* in, uint8_t* out, size_t blocks, const uint32_t* rk,
                               int nr) {
    ecb_many<false>(in, out, blocks, rk, nr);
}

VPERM_TARGET void encrypt_chain(const uint8_t* in, uint8_t* out, size_t blocks, uint8_t chain[16],
                                const uint32_t* rk, int nr) {
    vec c[1] = {load(chain)};
    for (; blocks != 0; --blocks, in += 16, out += 16) {
        c[0] = vxor(c[0], load(in));
        encrypt_lanes(c, rk, nr);
        store(out, c[0]);
    }
    store(chain, c[0]);
}

// The ciphertext of a group is in registers before its output may overwrite it.
template <int N>
VPERM_TARGET inline void cbc_decrypt_group(const uint8_t* in, uint8_t* out, vec& prev,
                                           const uint32_t* rk, int nr) {
    vec c[N];
    vec s[N];
#pragma GCC unroll 4
    for (int i = 0; i < N; ++i) s[i] = c[i] = load(in + 16 * i);
    decrypt_lanes(s, rk, nr);
    store(out, vxor(s[0], prev));
#pragma GCC unroll 4
    for (int i = 1; i < N; ++i) store(out + 16 * i, vxor(s[i], c[i - 1]));
    prev = c[N - 1];
}

VPERM_TARGET void decrypt_chain(const uint8_t* in, uint8_t* out, size_t blocks, uint8_t chain[16],
                                const uint32_t* rk, int nr) {
    vec prev = load(chain);
    for (; blocks >= lanes; blocks -= lanes, in += 16 * lanes, out += 16 * lanes)
        cbc_decrypt_group<lanes>(in, out, prev, rk, nr);
    for (; blocks != 0; --blocks, in += 16, out += 16) cbc_decrypt_group<1>(in, out, prev, rk, nr);
    store(chain, prev);
}

// The registers may be spilled, so a lone block's caller wipes the stack as on the bitsliced path.
const aes_detail::aes_impl vector_permute = {
    encrypt_one,
    decrypt_one,
    encrypt_many,
    decrypt_many,
    encrypt_chain,
    decrypt_chain,
    true,
    aes_detail::expand_enc_key_constant_time,
    aes_detail::expand_dec_key_constant_time,
};

}  // namespace

const aes_detail::aes_impl* aes_detail::vector_permute_impl() {
    return &vector_permute;
}

#else

const aes_detail::aes_impl* aes_detail::vector_permute_impl() {
    return nullptr;
}

#endif
