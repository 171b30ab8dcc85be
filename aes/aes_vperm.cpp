// SPDX-License-Identifier: MIT
// The vector-permute path behind aes_impl.h: AES in constant time on 128-bit registers with a
// byte shuffle (SSSE3's PSHUFB on x86, 64-bit and 32-bit; NEON's TBL on 64-bit Arm). Every
// secret-dependent lookup is a shuffle of a 16-entry table held in a register, so no memory address
// and no branch depends on key or data. A lone block costs one block's work, which is what
// bitslicing cannot offer a CBC chain.
//
// Where the processor has AVX2, the bulk modes put two blocks in each 256-bit register (the byte
// shuffle works within each 128-bit half, which is a block).
//
// SubBytes runs in the tower field GF((2^4)^2): the byte's two nibbles index tables of the basis
// change, and products in GF(2^4) are exp(log a + log b), the logarithms and the exponentials being
// nibble tables too. ShiftRows and the row rotations of MixColumns are byte shuffles. The key
// schedules are the bitsliced path's, constant time as well.
#include "aes/aes_field.h"
#include "aes/aes_impl.h"
#include "aes/block_store.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include "platform/cpu_features.h"
#define VPERM_BUILT 1
// The round keys are loaded as bytes, which matches the word convention only on a little-endian
// processor; a big-endian build keeps to the bitsliced path.
#elif defined(__aarch64__) && defined(__ORDER_LITTLE_ENDIAN__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#include <arm_neon.h>
#define VPERM_BUILT 1
#else
#define VPERM_BUILT 0
#endif

namespace varnix_ostrel::aes {

#if VPERM_BUILT

namespace {

using namespace detail::field;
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

// Output tables: out0[b0] + out1[b1] is a function, linear but for a constant in out0, of the
// inverse b0 + 16 b1 in tower coordinates.
struct output_tables {
    table16 out0, out1;
};

// The last rounds leave the tower for the AES basis: S with its constant 0x63, and Si.
constexpr output_tables fwd_output = {
    make_table([](unsigned n) { return apply(sbox_out, n) ^ 0x63; }),
    make_table([](unsigned n) { return apply(sbox_out, n << 4); }),
};
constexpr output_tables inv_output = {
    make_table([](unsigned n) { return apply(inv_sbox_out, n); }),
    make_table([](unsigned n) { return apply(inv_sbox_out, n << 4); }),
};

// Encryption's state between rounds is in tower coordinates: the change of basis, and output
// tables of the forward S-box times 1 and 2 (for MixColumns; 3 S is their sum) that stay in the
// tower basis.
constexpr table16 to_tower_lo = make_table([](unsigned n) { return apply(to_tower, n); });
constexpr table16 to_tower_hi = make_table([](unsigned n) { return apply(to_tower, n << 4); });

constexpr output_tables tower_times_sbox(unsigned factor) {
    return {
        make_table([=](unsigned n) {
            return apply(to_tower, gf256_mul(factor, apply(sbox_out, n) ^ 0x63));
        }),
        make_table([=](unsigned n) {
            return apply(to_tower, gf256_mul(factor, apply(sbox_out, n << 4)));
        }),
    };
}
constexpr output_tables fwd_tower_times1 = tower_times_sbox(1);
constexpr output_tables fwd_tower_times2 = tower_times_sbox(2);

// Decryption's state between rounds is the inverse S-box's input in tower coordinates, M (x + 0x63)
// with M the inverse affine map followed by the change of basis: the rounds start on the
// inversion, and output tables of the inverse S-box times 14, 11, 13 and 9 (InvMixColumns) give
// their products in that basis.
constexpr table16 to_inv_input_lo =
    make_table([](unsigned n) { return apply(inv_sbox_in, n ^ 0x63); });
constexpr table16 to_inv_input_hi =
    make_table([](unsigned n) { return apply(inv_sbox_in, n << 4); });

constexpr output_tables inv_input_times_sbox(unsigned factor) {
    return {
        make_table([=](unsigned n) {
            return apply(inv_sbox_in, gf256_mul(factor, apply(inv_sbox_out, n)));
        }),
        make_table([=](unsigned n) {
            return apply(inv_sbox_in, gf256_mul(factor, apply(inv_sbox_out, n << 4)));
        }),
    };
}
constexpr output_tables inv_times14 = inv_input_times_sbox(14);
constexpr output_tables inv_times11 = inv_input_times_sbox(11);
constexpr output_tables inv_times13 = inv_input_times_sbox(13);
constexpr output_tables inv_times9 = inv_input_times_sbox(9);

constexpr table16 log_table = make_table([](unsigned n) { return gf16_log(n); });

// A product a b is exp(log a + log b): the sum s = log a + log b, 0..28, saturating at a zero
// factor (log 0 is 0xC0), indexes two exponential tables, one for 0..15 and one for 16..28, each
// giving 0 outside its range. The shuffles differ: PSHUFB gives 0 where an index has its top bit
// set and else reads the low nibble; TBL gives 0 from index 16 up.
#if defined(__x86_64__) || defined(__i386__)
// The index is s + 0x70 (log a + 0x70 from the table, 0xFF for a = 0): 0x70..0x7F for s < 16,
// 0x80..0x8C for 16 <= s <= 28, 0xFF for a zero factor. With its top bit flipped it reads the
// second table: entries 0..12 for s = 16..28, and entry 15, for a zero factor, is 0.
constexpr table16 first_log_table =
    make_table([](unsigned n) { return n == 0 ? 0xFFu : gf16_log(n) + 0x70; });
constexpr table16 first_exp_table = make_table([](unsigned n) { return gf16_exp(n); });
constexpr table16 second_exp_table =
    make_table([](unsigned n) { return n <= 12 ? gf16_exp(n + 16) : 0u; });
#else
// The index is s itself for the first table; s - 16 for the second, below 16 only for
// 16 <= s <= 28.
constexpr table16 first_log_table = log_table;
constexpr table16 first_exp_table = make_table([](unsigned n) { return gf16_exp(n); });
constexpr table16 second_exp_table = make_table([](unsigned n) { return gf16_exp(n + 16); });
#endif

// log(1/v) = -log v, and 0 keeps its marker.
constexpr table16 neg_log_table =
    make_table([](unsigned n) { return n == 0 ? 0xC0u : (15 - gf16_log(n)) % 15; });
constexpr table16 square_table = make_table([](unsigned n) { return gf16_mul(n, n); });
constexpr table16 lambda_square_table =
    make_table([](unsigned n) { return gf16_mul(lambda, gf16_mul(n, n)); });

static_assert(gf16_log(1) == 0 && gf16_exp(gf16_log(13)) == 13, "z generates GF(2^4)");
static_assert(apply(sbox_out, apply(to_tower, 0)) == 0, "linear maps fix 0");

// Byte 4c + r of a block is row r of column c. shuffle(x, t) takes byte t[i] of x to byte i.
constexpr unsigned at(int c, int r) {
    return static_cast<unsigned>(4 * ((c % 4 + 4) % 4) + (r % 4 + 4) % 4);
}
constexpr table16 shift_rows_idx = make_table([](unsigned i) {
    const int c = static_cast<int>(i / 4), r = static_cast<int>(i % 4);
    return at(c + r, r);
});
constexpr table16 inv_shift_rows_idx = make_table([](unsigned i) {
    const int c = static_cast<int>(i / 4), r = static_cast<int>(i % 4);
    return at(c - r, r);
});
// Row r + k of ShiftRows' output, straight from its input.
template <int K>
constexpr table16 shift_rows_rot() {
    return make_table([](unsigned i) {
        const int c = static_cast<int>(i / 4), r = static_cast<int>(i % 4);
        return at(c + r + K, r + K);
    });
}
constexpr table16 shift_rows_rot1_idx = shift_rows_rot<1>();
constexpr table16 shift_rows_rot2_idx = shift_rows_rot<2>();
constexpr table16 shift_rows_rot3_idx = shift_rows_rot<3>();
// Row r + k of InvShiftRows' output, straight from its input.
template <int K>
constexpr table16 inv_shift_rows_rot() {
    return make_table([](unsigned i) {
        const int c = static_cast<int>(i / 4), r = static_cast<int>(i % 4);
        return at(c - r - K, r + K);
    });
}
constexpr table16 inv_shift_rows_rot1_idx = inv_shift_rows_rot<1>();
constexpr table16 inv_shift_rows_rot2_idx = inv_shift_rows_rot<2>();
constexpr table16 inv_shift_rows_rot3_idx = inv_shift_rows_rot<3>();

// ---- The operations on registers, per instruction set ----

#if defined(__x86_64__) || defined(__i386__)

// 128-bit registers, SSSE3: one block each.
namespace sse {

#define VPERM_FN __attribute__((target("sse2,ssse3"))) inline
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
// a b from first_log_table[a] and log_table[b] (or the log of an inverse).
VPERM_FN vec product(vec first_log_a, vec log_b) {
    const vec index = _mm_adds_epu8(first_log_a, log_b);
    const vec lo = _mm_shuffle_epi8(constant(first_exp_table), index);
    const vec hi = _mm_shuffle_epi8(constant(second_exp_table), _mm_xor_si128(index, splat(0x80)));
    return _mm_or_si128(lo, hi);
}
VPERM_FN vec round_key(const uint32_t* rk, int r) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 4 * r));
}

#include "aes/aes_vperm_rounds.h"
// The entry points build on the rounds.
#include "aes/aes_vperm_entries.h"
#undef VPERM_FN

}  // namespace sse

// 256-bit registers, AVX2: two blocks each, for the bulk modes.
namespace avx {

#define VPERM_FN __attribute__((target("avx2"))) inline
using vec = __m256i;

VPERM_FN vec load(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
VPERM_FN void store(uint8_t* p, vec v) {
    *reinterpret_cast<volatile detail::block_pair_vector*>(p) =
        reinterpret_cast<detail::block_pair_vector>(v);
}
VPERM_FN vec constant(const table16& t) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.v)));
}
VPERM_FN vec splat(uint8_t b) {
    return _mm256_set1_epi8(static_cast<char>(b));
}
VPERM_FN vec vxor(vec a, vec b) {
    return _mm256_xor_si256(a, b);
}
VPERM_FN vec vand(vec a, vec b) {
    return _mm256_and_si256(a, b);
}
VPERM_FN vec shuffle(vec t, vec idx) {
    return _mm256_shuffle_epi8(t, idx);
}
VPERM_FN vec high_nibbles(vec x) {
    return _mm256_and_si256(_mm256_srli_epi16(x, 4), splat(0x0F));
}
VPERM_FN vec product(vec first_log_a, vec log_b) {
    const vec index = _mm256_adds_epu8(first_log_a, log_b);
    const vec lo = _mm256_shuffle_epi8(constant(first_exp_table), index);
    const vec hi =
        _mm256_shuffle_epi8(constant(second_exp_table), _mm256_xor_si256(index, splat(0x80)));
    return _mm256_or_si256(lo, hi);
}
// The same round key for both blocks.
VPERM_FN vec round_key(const uint32_t* rk, int r) {
    return _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 4 * r)));
}

#include "aes/aes_vperm_rounds.h"

constexpr int lanes = 4;

// Eight blocks a group; the rest, fewer than eight, on 128-bit registers.
template <bool Encrypt>
VPERM_FN void ecb_many(const uint8_t* in, uint8_t* out, size_t blocks, const uint32_t* rk, int nr) {
    for (; blocks >= 2 * lanes; blocks -= 2 * lanes, in += 32 * lanes, out += 32 * lanes) {
        vec s[lanes];
#pragma GCC unroll 4
        for (int i = 0; i < lanes; ++i) s[i] = load(in + 32 * i);
        if (Encrypt) {
            encrypt_lanes(s, rk, nr);
        } else {
            decrypt_lanes(s, rk, nr);
        }
#pragma GCC unroll 4
        for (int i = 0; i < lanes; ++i) store(out + 32 * i, s[i]);
    }
    if (Encrypt) {
        sse::encrypt_many(in, out, blocks, rk, nr);
    } else {
        sse::decrypt_many(in, out, blocks, rk, nr);
    }
}

__attribute__((target("avx2"))) void encrypt_many(const uint8_t* in, uint8_t* out, size_t blocks,
                                                  const uint32_t* rk, int nr) {
    ecb_many<true>(in, out, blocks, rk, nr);
}

__attribute__((target("avx2"))) void decrypt_many(const uint8_t* in, uint8_t* out, size_t blocks,
                                                  const uint32_t* rk, int nr) {
    ecb_many<false>(in, out, blocks, rk, nr);
}

// Eight blocks a group: register i holds blocks 2i and 2i + 1, and the blocks to add after
// decryption are the ones 16 bytes before them, all loaded before any output is stored.
__attribute__((target("avx2"))) void decrypt_chain(const uint8_t* in, uint8_t* out, size_t blocks,
                                                   uint8_t chain[16], const uint32_t* rk, int nr) {
    __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chain));
    for (; blocks >= 2 * lanes; blocks -= 2 * lanes, in += 32 * lanes, out += 32 * lanes) {
        vec s[lanes];
        vec before[lanes];
        before[0] = _mm256_inserti128_si256(
            _mm256_castsi128_si256(prev), _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), 1);
#pragma GCC unroll 4
        for (int i = 1; i < lanes; ++i) before[i] = load(in + 32 * i - 16);
#pragma GCC unroll 4
        for (int i = 0; i < lanes; ++i) s[i] = load(in + 32 * i);
        prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32 * lanes - 16));
        decrypt_lanes(s, rk, nr);
#pragma GCC unroll 4
        for (int i = 0; i < lanes; ++i) store(out + 32 * i, vxor(s[i], before[i]));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), prev);
    sse::decrypt_chain(in, out, blocks, chain, rk, nr);
}

#undef VPERM_FN

}  // namespace avx

// A lone block and the serial chain gain nothing from wide registers. The registers may be
// spilled, so a lone block's caller wipes the stack as on the bitsliced path.
const detail::aes_impl vector_permute = {
    sse::encrypt_one,
    sse::decrypt_one,
    sse::encrypt_many,
    sse::decrypt_many,
    sse::encrypt_chain,
    sse::decrypt_chain,
    true,
    detail::expand_enc_key_constant_time,
    detail::expand_dec_key_constant_time,
};

const detail::aes_impl vector_permute_avx2 = {
    sse::encrypt_one,
    sse::decrypt_one,
    avx::encrypt_many,
    avx::decrypt_many,
    sse::encrypt_chain,
    avx::decrypt_chain,
    true,
    detail::expand_enc_key_constant_time,
    detail::expand_dec_key_constant_time,
};

}  // namespace

const detail::aes_impl* detail::vector_permute_impl() {
    return platform::detect_cpu_features().avx2 ? &vector_permute_avx2 : &vector_permute;
}

#else

// 128-bit NEON registers, one block each.
namespace neon {

#define VPERM_FN inline
using vec = uint8x16_t;

VPERM_FN vec load(const uint8_t* p) {
    return vld1q_u8(p);
}
VPERM_FN void store(uint8_t* p, vec v) {
    *reinterpret_cast<volatile detail::block_vector*>(p) =
        reinterpret_cast<detail::block_vector>(v);
}
VPERM_FN vec constant(const table16& t) {
    return vld1q_u8(t.v);
}
VPERM_FN vec splat(uint8_t b) {
    return vdupq_n_u8(b);
}
VPERM_FN vec vxor(vec a, vec b) {
    return veorq_u8(a, b);
}
VPERM_FN vec vand(vec a, vec b) {
    return vandq_u8(a, b);
}
VPERM_FN vec shuffle(vec t, vec idx) {
    return vqtbl1q_u8(t, idx);
}
VPERM_FN vec high_nibbles(vec x) {
    return vshrq_n_u8(x, 4);
}
VPERM_FN vec product(vec first_log_a, vec log_b) {
    const vec index = vqaddq_u8(first_log_a, log_b);
    return vorrq_u8(vqtbl1q_u8(constant(first_exp_table), index),
                    vqtbl1q_u8(constant(second_exp_table), vsubq_u8(index, splat(16))));
}
VPERM_FN vec round_key(const uint32_t* rk, int r) {
    return vld1q_u8(reinterpret_cast<const uint8_t*>(rk + 4 * r));
}

#include "aes/aes_vperm_rounds.h"
// The entry points build on the rounds.
#include "aes/aes_vperm_entries.h"
#undef VPERM_FN

}  // namespace neon

const detail::aes_impl vector_permute = {
    neon::encrypt_one,
    neon::decrypt_one,
    neon::encrypt_many,
    neon::decrypt_many,
    neon::encrypt_chain,
    neon::decrypt_chain,
    true,
    detail::expand_enc_key_constant_time,
    detail::expand_dec_key_constant_time,
};

}  // namespace

const detail::aes_impl* detail::vector_permute_impl() {
    return &vector_permute;
}

#endif

#else

const detail::aes_impl* detail::vector_permute_impl() {
    return nullptr;
}

#endif

}  // namespace varnix_ostrel::aes
