// SPDX-License-Identifier: MIT
// The vector-permute path behind aes_impl.h: AES in constant time on 128-bit registers with a
// byte shuffle (SSSE3's PSHUFB on x86, 64-bit and 32-bit; NEON's TBL on 64-bit Arm). Every
// secret-dependent lookup is a shuffle of a 16-entry table held in a register, so no memory address
// and no branch depends on key or data. A lone block costs one block's work, which is what
// bitslicing cannot offer a CBC chain.
//
// Where the processor has AVX2, the bulk modes put two blocks in each 256-bit register (the byte
// shuffle works within each 128-bit half, which is a block), and a lone block and the CBC chain
// run in AVX's three-operand encoding.
//
// SubBytes runs in the tower field GF((2^4)^2), in a basis where the inverse takes five nibble
// shuffles and two output tables give any linear function of it, so the affine map, the
// MixColumns products and the next round's basis come with it. ShiftRows costs nothing: the
// state's byte order follows it from round to round (see the layouts below). The key schedules
// are the bitsliced path's, constant time as well.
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

// What a shuffle reads: every index the rounds use is a nibble or has its top bit set, where
// PSHUFB and TBL (0 from 16 up) both give 0.
constexpr unsigned lookup(const table16& t, unsigned index) {
    return index < 16 ? t.v[index] : 0;
}

// 1/n in GF(2^4); 0 for 0.
constexpr unsigned gf16_inverse(unsigned n) {
    for (unsigned v = 1; v < 16; ++v)
        if (gf16_mul(n, v) == 1) return v;
    return 0;
}

// The rounds' basis: byte k + 16 i is the tower element k + a i y with a = 1 / lambda, so that
// y^2 + y + 1/a is the tower's polynomial. There the inverse takes five shuffles in a short chain:
// with j = i + k,
//   io = 1/(1/i + a/k) + j,  jo = 1/(1/j + a/k) + i,
//   1/x = 1/io + ((1 + lambda)/io + lambda/jo) y,
// where the shuffles' "1/0" is 0x80, which reads 0 in the next shuffle, and that keeps every
// case with a zero right (the check below covers all 256 bytes).
constexpr unsigned inv_or_marker(unsigned n) {
    return n == 0 ? 0x80u : gf16_inverse(n);
}
constexpr table16 inverse_table = make_table(inv_or_marker);
constexpr table16 a_over_table =
    make_table([](unsigned n) { return n == 0 ? 0x80u : gf16_inverse(gf16_mul(lambda, n)); });

// 1/x in tower coordinates (b0 in bits 0-3, b1 in bits 4-7) is inverse_lo(io) + inverse_hi(jo).
constexpr unsigned inverse_lo(unsigned n) {
    const unsigned v = gf16_inverse(n);
    return v | gf16_mul(1 ^ lambda, v) << 4;
}
constexpr unsigned inverse_hi(unsigned n) {
    return gf16_mul(lambda, gf16_inverse(n)) << 4;
}

struct inverse_indices {
    unsigned io, jo;
};

// The shuffles of the rounds' inversion on one byte, as the vector code does them.
constexpr inverse_indices invert_indices(unsigned x) {
    const unsigned k = x & 15, i = x >> 4, j = i ^ k;
    const unsigned ak = lookup(a_over_table, k);
    const unsigned iak = lookup(inverse_table, i) ^ ak;
    const unsigned jak = lookup(inverse_table, j) ^ ak;
    return {lookup(inverse_table, iak) ^ j, lookup(inverse_table, jak) ^ i};
}

constexpr bool reads_the_same_on_both(unsigned index) {
    return index < 16 || index >= 0x80;
}

// Tower coordinates to the rounds' (the upper half times lambda).
constexpr bit_matrix tower_to_round() {
    unsigned cols[8] = {};
    for (int j = 0; j < 4; ++j) {
        cols[j] = 1u << j;
        cols[4 + j] = gf16_mul(lambda, 1u << j) << 4;
    }
    return from_columns(cols);
}
constexpr bit_matrix round_to_tower = invert(tower_to_round());

// Checked by multiplying back: a product per byte keeps the check within every compiler's
// budget for constant evaluation.
constexpr bit_matrix round_to_aes = multiply(tower_to_aes(), round_to_tower);
constexpr bit_matrix tower_in_aes = tower_to_aes();

constexpr bool is_inverse(unsigned x, unsigned y) {
    return x == 0 ? y == 0 : gf256_mul(x, y) == 1;
}

constexpr bool inversion_is_right() {
    for (unsigned x = 0; x < 256; ++x) {
        const unsigned k = x & 15, i = x >> 4, j = i ^ k;
        const unsigned ak = lookup(a_over_table, k);
        const unsigned iak = lookup(inverse_table, i) ^ ak;
        const unsigned jak = lookup(inverse_table, j) ^ ak;
        if (!reads_the_same_on_both(iak) || !reads_the_same_on_both(jak)) return false;
        const inverse_indices b = invert_indices(x);
        if (!reads_the_same_on_both(b.io) || !reads_the_same_on_both(b.jo)) return false;
        const unsigned y = (b.io < 16 ? inverse_lo(b.io) : 0) ^ (b.jo < 16 ? inverse_hi(b.jo) : 0);
        if (!is_inverse(apply(round_to_aes, x), apply(tower_in_aes, y))) return false;
    }
    return true;
}
static_assert(inversion_is_right(), "the five-shuffle inversion gives 1/x for every byte");

// Output tables: out0[io] + out1[jo] is a linear function L of the inverse, for L of the
// caller's choice: the affine map, a MixColumns factor and the next round's basis.
struct output_tables {
    table16 out0, out1;
};

template <typename L>
constexpr output_tables make_output(L l) {
    return {make_table([=](unsigned n) { return l(inverse_lo(n)); }),
            make_table([=](unsigned n) { return l(inverse_hi(n)); })};
}

// Encryption's state between rounds is in the rounds' basis, and the output tables give S times 1
// and 2 in it (3 S is their sum), without S's constant 0x63: a column of it stays 0x63 under
// MixColumns, so it is added to the round keys. The last round leaves for the AES basis.
constexpr bit_matrix enc_basis = multiply(tower_to_round(), to_tower);
constexpr table16 enc_basis_lo = make_table([](unsigned n) { return apply(enc_basis, n); });
constexpr table16 enc_basis_hi = make_table([](unsigned n) { return apply(enc_basis, n << 4); });

constexpr output_tables fwd_times(unsigned factor) {
    return make_output(
        [=](unsigned v) { return apply(enc_basis, gf256_mul(factor, apply(sbox_out, v))); });
}
constexpr output_tables fwd_times1 = fwd_times(1);
constexpr output_tables fwd_times2 = fwd_times(2);
constexpr output_tables fwd_output = make_output([](unsigned v) { return apply(sbox_out, v); });

// Decryption's state between rounds is the inverse S-box's input, M (x + 0x63) with M the inverse
// affine map followed by the rounds' basis (the 0x63 added to the round keys): the rounds start
// on the inversion, and output tables of the inverse S-box times 14, 11, 13 and 9 (InvMixColumns)
// give their products in that basis.
constexpr bit_matrix dec_basis = multiply(tower_to_round(), inv_sbox_in);
constexpr table16 dec_basis_lo = make_table([](unsigned n) { return apply(dec_basis, n); });
constexpr table16 dec_basis_hi = make_table([](unsigned n) { return apply(dec_basis, n << 4); });

constexpr output_tables inv_times(unsigned factor) {
    return make_output(
        [=](unsigned v) { return apply(dec_basis, gf256_mul(factor, apply(inv_sbox_out, v))); });
}
constexpr output_tables inv_times14 = inv_times(14);
constexpr output_tables inv_times11 = inv_times(11);
constexpr output_tables inv_times13 = inv_times(13);
constexpr output_tables inv_times9 = inv_times(9);
constexpr output_tables inv_output = make_output([](unsigned v) { return apply(inv_sbox_out, v); });

// S and Si through the bases, the inversion and the output tables, byte by byte as the rounds
// take them, against the field: S(x) = A (1/x) + 0x63, and Si undoes it.
constexpr unsigned through(const output_tables& t, unsigned x) {
    const inverse_indices b = invert_indices(x);
    return lookup(t.out0, b.io) ^ lookup(t.out1, b.jo);
}
constexpr bit_matrix affine_inverse = invert(affine_matrix());
constexpr bool sboxes_are_right() {
    for (unsigned x = 0; x < 256; ++x) {
        const unsigned s = through(fwd_output, apply(enc_basis, x)) ^ 0x63;
        if (!is_inverse(x, apply(affine_inverse, s ^ 0x63))) return false;
        if (through(fwd_times2, apply(enc_basis, x)) != apply(enc_basis, gf256_mul(2, s ^ 0x63)))
            return false;
        if (through(inv_output, apply(dec_basis, s ^ 0x63)) != x) return false;
        if (through(inv_times9, apply(dec_basis, s ^ 0x63)) != apply(dec_basis, gf256_mul(9, x)))
            return false;
    }
    return true;
}
static_assert(sboxes_are_right(), "the round tables make S and Si");

// The rounds leave ShiftRows out: after round r, byte p of the register holds the AES state's byte
// key[p] of layout r mod 4, so ShiftRows costs no shuffle and a rotation within the columns takes
// one, from a table per layout. The round keys are put in each round's layout, and the last round
// puts the bytes in order. Byte 4c + row of a block is row `row` of column c; shuffle(x, t) takes
// byte t[i] of x to byte i.
constexpr unsigned at(int c, int row) {
    return static_cast<unsigned>(4 * ((c % 4 + 4) % 4) + (row % 4 + 4) % 4);
}

struct phase_tables {
    table16 key;         // the AES state's bytes into this layout
    table16 rot1, rot3;  // rows 1 and 3 further on in the same column, within this layout
    table16 last;        // this layout's bytes back in order
};

// Encryption's ShiftRows moves row `row` left by `row` columns, so after `phase` rounds byte
// (c, row) holds the state's byte (c - dir phase row, row) with dir = 1; InvShiftRows the other
// way, dir = -1.
constexpr phase_tables make_phase(int dir, int phase) {
    const int shift = dir * phase;
    auto rotation = [=](int k) {
        return make_table([=](unsigned p) {
            const int c = static_cast<int>(p / 4), row = static_cast<int>(p % 4);
            return at(c + shift * k, row + k);
        });
    };
    return {
        make_table([=](unsigned p) {
            const int c = static_cast<int>(p / 4), row = static_cast<int>(p % 4);
            return at(c - shift * row, row);
        }),
        rotation(1),
        rotation(3),
        make_table([=](unsigned p) {
            const int c = static_cast<int>(p / 4), row = static_cast<int>(p % 4);
            return at(c + shift * row, row);
        }),
    };
}
constexpr phase_tables enc_phases[4] = {make_phase(1, 0), make_phase(1, 1), make_phase(1, 2),
                                        make_phase(1, 3)};
constexpr phase_tables dec_phases[4] = {make_phase(-1, 0), make_phase(-1, 1), make_phase(-1, 2),
                                        make_phase(-1, 3)};

// InvMixColumns takes rot1 three times for rot3, and each layout's last table undoes its key table.
constexpr bool layouts_fit(const phase_tables (&phases)[4]) {
    for (const phase_tables& t : phases) {
        for (unsigned p = 0; p < 16; ++p) {
            if (t.rot1.v[t.rot1.v[t.rot1.v[p]]] != t.rot3.v[p]) return false;
            if (t.key.v[t.last.v[p]] != p) return false;
        }
    }
    return true;
}
static_assert(layouts_fit(enc_phases) && layouts_fit(dec_phases), "the layout tables fit");

// ---- The operations on registers, per instruction set ----

#if defined(__x86_64__) || defined(__i386__)

// 128-bit registers, SSSE3: one block each.
namespace sse {

#define VPERM_FN __attribute__((target("sse2,ssse3"))) inline
#include "aes/aes_vperm_x86_128.h"
#undef VPERM_FN

}  // namespace sse

// The same in AVX's encoding.
namespace vex {

#define VPERM_FN __attribute__((target("avx"))) inline
#include "aes/aes_vperm_x86_128.h"
#undef VPERM_FN

}  // namespace vex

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
// The value as it stands: the compiler keeps the sums it is part of from being regrouped,
// which it would do into a longer chain than the one the rounds lay out.
VPERM_FN vec settle(vec x) {
    __asm__("" : "+x"(x));
    return x;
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
    round_keys keys;
    prepare_keys<Encrypt>(keys, rk, nr);
    for (; blocks >= 2 * lanes; blocks -= 2 * lanes, in += 32 * lanes, out += 32 * lanes) {
        vec s[lanes];
#pragma GCC unroll 4
        for (int i = 0; i < lanes; ++i) s[i] = load(in + 32 * i);
        if (Encrypt) {
            encrypt_lanes(s, keys);
        } else {
            decrypt_lanes(s, keys);
        }
#pragma GCC unroll 4
        for (int i = 0; i < lanes; ++i) store(out + 32 * i, s[i]);
    }
    if (Encrypt) {
        vex::encrypt_many(in, out, blocks, rk, nr);
    } else {
        vex::decrypt_many(in, out, blocks, rk, nr);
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
    round_keys keys;
    prepare_keys<false>(keys, rk, nr);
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
        decrypt_lanes(s, keys);
#pragma GCC unroll 4
        for (int i = 0; i < lanes; ++i) store(out + 32 * i, vxor(s[i], before[i]));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), prev);
    vex::decrypt_chain(in, out, blocks, chain, rk, nr);
}

#undef VPERM_FN

}  // namespace avx

// A lone block and the serial chain gain nothing from wide registers; where AVX2 is, they run in
// AVX's encoding. The registers may be spilled, so a lone block's caller wipes the stack as on the
// bitsliced path.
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
    vex::encrypt_one,
    vex::decrypt_one,
    avx::encrypt_many,
    avx::decrypt_many,
    vex::encrypt_chain,
    avx::decrypt_chain,
    true,
    detail::expand_enc_key_constant_time,
    detail::expand_dec_key_constant_time,
};

}  // namespace

const detail::aes_impl* detail::vector_permute_impl() {
    return platform::detect_cpu_features().avx2 ? &vector_permute_avx2 : &vector_permute;
}

const detail::aes_impl* detail::vector_permute_ssse3_impl() {
    return platform::detect_cpu_features().byte_shuffle ? &vector_permute : nullptr;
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
// The value as it stands: the compiler keeps the sums it is part of from being regrouped,
// which it would do into a longer chain than the one the rounds lay out.
VPERM_FN vec settle(vec x) {
    __asm__("" : "+w"(x));
    return x;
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

const detail::aes_impl* detail::vector_permute_ssse3_impl() {
    return nullptr;
}

#endif

#else

const detail::aes_impl* detail::vector_permute_impl() {
    return nullptr;
}

const detail::aes_impl* detail::vector_permute_ssse3_impl() {
    return nullptr;
}

#endif

}  // namespace varnix_ostrel::aes
