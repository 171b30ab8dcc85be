// SPDX-License-Identifier: MIT
// The Armv8 Cryptography Extension behind aes_impl.h: AESE/AESMC and AESD/AESIMC on 128-bit
// registers. Only these functions are compiled for the extension (per-function target
// attributes, no global flag), so the rest of the program still runs on an Armv8 processor
// without it.
#include "aes/aes_impl.h"
#include "aes/block_store.h"
#include "aes/key_words.h"

// Schedules and blocks are loaded bytewise, which matches the word convention only on a
// little-endian processor; a big-endian build keeps to the software paths.
#if defined(__aarch64__) && defined(__ORDER_LITTLE_ENDIAN__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__

#include <arm_neon.h>

#include <cstring>
#include <type_traits>

namespace varnix_ostrel::aes {

namespace {

using std::size_t;
using std::uint32_t;
using std::uint8_t;

// GCC 12 knows the extension by its old name only ("+aes" is refused there).
#define ARMV8_AES_TARGET __attribute__((target("+crypto")))

// A schedule's words, stored little-endian, are the FIPS-197 round keys byte for byte, which is
// the order the instructions take.
ARMV8_AES_TARGET inline uint8x16_t round_key(const uint32_t* rk, int r) {
    return vld1q_u8(reinterpret_cast<const uint8_t*>(rk + 4 * r));
}

ARMV8_AES_TARGET inline uint8x16_t load(const uint8_t* p) {
    return vld1q_u8(p);
}

// One access a block, in program order (block_store.h).
ARMV8_AES_TARGET inline void store(uint8_t* p, uint8x16_t v) {
    *reinterpret_cast<volatile detail::block_vector*>(p) =
        reinterpret_cast<detail::block_vector>(v);
}

// The instructions split a round differently from FIPS-197: AESE is AddRoundKey, SubBytes and
// ShiftRows; AESMC is MixColumns. So round key r enters at the start of round r + 1, the last
// full round is AESE alone, and the final round key is a plain exclusive or.
//
// Decryption has the same shape: AESD is AddRoundKey, InvShiftRows and InvSubBytes; AESIMC is
// InvMixColumns. The equivalent inverse cipher adds each middle round key after InvMixColumns,
// which is why the decryption schedule holds them already passed through InvMixColumns: the
// same schedule serves the table path, AESDEC on x86 and these.

// Round keys copied once per bulk call into locals, so rounds can take them from registers. The
// copy is key material like the schedule; it lives on the stack below the caller, which the
// dispatch wipes after every bulk call (and the fault guard after a fault), so it needs no
// destructor, which a guarded call left by a fault would skip.
template <int NR>
struct keys128 {
    uint8x16_t k[NR + 1];
    ARMV8_AES_TARGET explicit keys128(const uint32_t* rk) {
#pragma GCC unroll 15
        for (int r = 0; r <= NR; ++r) k[r] = round_key(rk, r);
    }
    keys128(const keys128&) = delete;
    keys128& operator=(const keys128&) = delete;
};

// A lone block reads its round keys straight from the schedule: no copy to make or wipe.
template <int NR>
ARMV8_AES_TARGET void encrypt_one_arm(const uint8_t* in, uint8_t* out, const uint32_t* rk) {
    uint8x16_t s = load(in);
#pragma GCC unroll 14
    for (int r = 0; r < NR - 1; ++r) s = vaesmcq_u8(vaeseq_u8(s, round_key(rk, r)));
    s = vaeseq_u8(s, round_key(rk, NR - 1));
    store(out, veorq_u8(s, round_key(rk, NR)));
}

template <int NR>
ARMV8_AES_TARGET void decrypt_one_arm(const uint8_t* in, uint8_t* out, const uint32_t* rk) {
    uint8x16_t s = load(in);
#pragma GCC unroll 14
    for (int r = 0; r < NR - 1; ++r) s = vaesimcq_u8(vaesdq_u8(s, round_key(rk, r)));
    s = vaesdq_u8(s, round_key(rk, NR - 1));
    store(out, veorq_u8(s, round_key(rk, NR)));
}

// Every round of one block but the final exclusive or, so callers can fold more into it.
template <int NR>
ARMV8_AES_TARGET inline uint8x16_t encrypt_rounds(uint8x16_t s, const keys128<NR>& ks) {
#pragma GCC unroll 14
    for (int r = 0; r < NR - 1; ++r) s = vaesmcq_u8(vaeseq_u8(s, ks.k[r]));
    return vaeseq_u8(s, ks.k[NR - 1]);
}

template <int NR>
ARMV8_AES_TARGET inline uint8x16_t decrypt_rounds(uint8x16_t s, const keys128<NR>& ks) {
#pragma GCC unroll 14
    for (int r = 0; r < NR - 1; ++r) s = vaesimcq_u8(vaesdq_u8(s, ks.k[r]));
    return vaesdq_u8(s, ks.k[NR - 1]);
}

// Eight independent blocks in flight: an AESE/AESMC pair takes two to three cycles on common
// cores and issues once or twice a cycle, so eight keep the units busy; with fifteen round keys
// they still fit the thirty-two vector registers.
constexpr int lanes = 8;

template <int NR>
ARMV8_AES_TARGET void encrypt_blocks_arm(const uint8_t* in, uint8_t* out, size_t blocks,
                                         const uint32_t* rk) {
    const keys128<NR> ks(rk);
    for (; blocks >= lanes; blocks -= lanes, in += 16 * lanes, out += 16 * lanes) {
        uint8x16_t s[lanes];
#pragma GCC unroll 8
        for (int i = 0; i < lanes; ++i) s[i] = load(in + 16 * i);
#pragma GCC unroll 14
        for (int r = 0; r < NR - 1; ++r) {
#pragma GCC unroll 8
            for (int i = 0; i < lanes; ++i) s[i] = vaesmcq_u8(vaeseq_u8(s[i], ks.k[r]));
        }
#pragma GCC unroll 8
        for (int i = 0; i < lanes; ++i) {
            store(out + 16 * i, veorq_u8(vaeseq_u8(s[i], ks.k[NR - 1]), ks.k[NR]));
        }
    }
    for (; blocks != 0; --blocks, in += 16, out += 16) {
        store(out, veorq_u8(encrypt_rounds(load(in), ks), ks.k[NR]));
    }
}

template <int NR>
ARMV8_AES_TARGET void decrypt_blocks_arm(const uint8_t* in, uint8_t* out, size_t blocks,
                                         const uint32_t* rk) {
    const keys128<NR> ks(rk);
    for (; blocks >= lanes; blocks -= lanes, in += 16 * lanes, out += 16 * lanes) {
        uint8x16_t s[lanes];
#pragma GCC unroll 8
        for (int i = 0; i < lanes; ++i) s[i] = load(in + 16 * i);
#pragma GCC unroll 14
        for (int r = 0; r < NR - 1; ++r) {
#pragma GCC unroll 8
            for (int i = 0; i < lanes; ++i) s[i] = vaesimcq_u8(vaesdq_u8(s[i], ks.k[r]));
        }
#pragma GCC unroll 8
        for (int i = 0; i < lanes; ++i) {
            store(out + 16 * i, veorq_u8(vaesdq_u8(s[i], ks.k[NR - 1]), ks.k[NR]));
        }
    }
    for (; blocks != 0; --blocks, in += 16, out += 16) {
        store(out, veorq_u8(decrypt_rounds(load(in), ks), ks.k[NR]));
    }
}

// Serial by nature: each block waits for the rounds of the one before. The final exclusive or
// of one block and the chaining exclusive or of the next both come before the next block's
// first AESE, which adds round key 0 itself; so the three are one key, k[NR] ^ k[0] ^ next
// plaintext, formed off the chain, and the chain is AESE and AESMC alone. The ciphertext is
// recovered beside it.
template <int NR>
ARMV8_AES_TARGET void encrypt_cbc_arm(const uint8_t* in, uint8_t* out, size_t blocks,
                                      uint8_t chain[16], const uint32_t* rk) {
    const keys128<NR> ks(rk);
    const uint8x16_t last_and_first = veorq_u8(ks.k[NR], ks.k[0]);
    uint8x16_t s = vaeseq_u8(load(chain), veorq_u8(load(in), ks.k[0]));
    uint8x16_t c;
    for (;;) {
        s = vaesmcq_u8(s);
#pragma GCC unroll 14
        for (int r = 1; r < NR - 1; ++r) s = vaesmcq_u8(vaeseq_u8(s, ks.k[r]));
        s = vaeseq_u8(s, ks.k[NR - 1]);
        c = veorq_u8(s, ks.k[NR]);
        store(out, c);
        if (--blocks == 0) break;
        in += 16;
        out += 16;
        s = vaeseq_u8(s, veorq_u8(last_and_first, load(in)));
    }
    store(chain, c);
}

// All ciphertext of a group is loaded before any plaintext is stored, so in == out works. The
// exclusive or with the previous ciphertext joins the final round key.
template <int NR>
ARMV8_AES_TARGET void decrypt_cbc_arm(const uint8_t* in, uint8_t* out, size_t blocks,
                                      uint8_t chain[16], const uint32_t* rk) {
    const keys128<NR> ks(rk);
    uint8x16_t prev = load(chain);
    for (; blocks >= lanes; blocks -= lanes, in += 16 * lanes, out += 16 * lanes) {
        uint8x16_t c[lanes];
        uint8x16_t s[lanes];
#pragma GCC unroll 8
        for (int i = 0; i < lanes; ++i) s[i] = c[i] = load(in + 16 * i);
#pragma GCC unroll 14
        for (int r = 0; r < NR - 1; ++r) {
#pragma GCC unroll 8
            for (int i = 0; i < lanes; ++i) s[i] = vaesimcq_u8(vaesdq_u8(s[i], ks.k[r]));
        }
        store(out, veorq_u8(vaesdq_u8(s[0], ks.k[NR - 1]), veorq_u8(ks.k[NR], prev)));
#pragma GCC unroll 8
        for (int i = 1; i < lanes; ++i) {
            store(out + 16 * i,
                  veorq_u8(vaesdq_u8(s[i], ks.k[NR - 1]), veorq_u8(ks.k[NR], c[i - 1])));
        }
        prev = c[lanes - 1];
    }
    for (; blocks != 0; --blocks, in += 16, out += 16) {
        const uint8x16_t c = load(in);
        store(out, veorq_u8(decrypt_rounds(c, ks), veorq_u8(ks.k[NR], prev)));
        prev = c;
    }
    store(chain, prev);
}

// ---- Key schedules ----
//
// SubWord comes from AESE and InvMixColumns from AESIMC, so building a schedule makes no lookup
// and takes no branch on a key byte. With a zero round key AESE is SubBytes and ShiftRows, and
// ShiftRows moves nothing in a state whose four columns are the same word.
ARMV8_AES_TARGET inline uint32_t sub_word(uint32_t u) {
    const uint8x16_t x = vreinterpretq_u8_u32(vdupq_n_u32(u));
    return vgetq_lane_u32(vreinterpretq_u32_u8(vaeseq_u8(x, vdupq_n_u8(0))), 0);
}

template <int NR>
ARMV8_AES_TARGET void expand_enc_arm(const uint8_t* key, uint32_t* rk) {
    detail::expand_key_words<NR - 6>(key, rk, sub_word);
}

// The forward round keys turned round in place, the middle ones through InvMixColumns.
template <int NR>
ARMV8_AES_TARGET void expand_dec_arm(const uint8_t* key, uint32_t* rk) {
    detail::expand_key_words<NR - 6>(key, rk, sub_word);
    auto* k = reinterpret_cast<uint8_t*>(rk);
    const uint8x16_t first = round_key(rk, 0);
    store(k, round_key(rk, NR));
    store(k + 16 * NR, first);
#pragma GCC unroll 7
    for (int j = 1; j < NR / 2; ++j) {
        const uint8x16_t a = round_key(rk, j);
        store(k + 16 * j, vaesimcq_u8(round_key(rk, NR - j)));
        store(k + 16 * (NR - j), vaesimcq_u8(a));
    }
    store(k + 16 * (NR / 2), vaesimcq_u8(round_key(rk, NR / 2)));
}

// ---- Entry points: the round count picks the unrolled body ----

template <typename Body>
void with_rounds(int nr, Body&& body) {
    switch (nr) {
        case 10:
            body(std::integral_constant<int, 10>{});
            break;
        case 12:
            body(std::integral_constant<int, 12>{});
            break;
        default:
            body(std::integral_constant<int, 14>{});
            break;
    }
}

void encrypt_block_arm(const uint8_t* in, uint8_t* out, const uint32_t* rk, int nr) {
    with_rounds(nr, [&](auto n) { encrypt_one_arm<n()>(in, out, rk); });
}

void decrypt_block_arm(const uint8_t* in, uint8_t* out, const uint32_t* rk, int nr) {
    with_rounds(nr, [&](auto n) { decrypt_one_arm<n()>(in, out, rk); });
}

void encrypt_many_arm(const uint8_t* in, uint8_t* out, size_t blocks, const uint32_t* rk, int nr) {
    with_rounds(nr, [&](auto n) { encrypt_blocks_arm<n()>(in, out, blocks, rk); });
}

void decrypt_many_arm(const uint8_t* in, uint8_t* out, size_t blocks, const uint32_t* rk, int nr) {
    with_rounds(nr, [&](auto n) { decrypt_blocks_arm<n()>(in, out, blocks, rk); });
}

void encrypt_chain_arm(const uint8_t* in, uint8_t* out, size_t blocks, uint8_t chain[16],
                       const uint32_t* rk, int nr) {
    with_rounds(nr, [&](auto n) { encrypt_cbc_arm<n()>(in, out, blocks, chain, rk); });
}

void decrypt_chain_arm(const uint8_t* in, uint8_t* out, size_t blocks, uint8_t chain[16],
                       const uint32_t* rk, int nr) {
    with_rounds(nr, [&](auto n) { decrypt_cbc_arm<n()>(in, out, blocks, chain, rk); });
}

void expand_enc_key_arm(const uint8_t* key, uint32_t* rk, int nr) {
    with_rounds(nr, [&](auto n) { expand_enc_arm<n()>(key, rk); });
}

void expand_dec_key_arm(const uint8_t* key, uint32_t* rk, int nr) {
    with_rounds(nr, [&](auto n) { expand_dec_arm<n()>(key, rk); });
}

const detail::aes_impl armv8 = {
    encrypt_block_arm,
    decrypt_block_arm,
    encrypt_many_arm,
    decrypt_many_arm,
    encrypt_chain_arm,
    decrypt_chain_arm,
    false,
    expand_enc_key_arm,
    expand_dec_key_arm,
};

}  // namespace

const detail::aes_impl* detail::armv8_impl() {
    return &armv8;
}

}  // namespace varnix_ostrel::aes

#else

namespace varnix_ostrel::aes {

const detail::aes_impl* detail::armv8_impl() {
    return nullptr;
}

}  // namespace varnix_ostrel::aes

#endif
