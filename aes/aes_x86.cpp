// SPDX-License-Identifier: MIT
// The x86 AES instructions behind aes_impl.h: AES-NI on 128-bit registers, in 64-bit and 32-bit
// builds, and VAES on 256-bit ones, in 64-bit builds. Only these functions are compiled for the
// instructions (per-function target attributes, no global flag), so the rest of the program still
// runs on any x86 processor.
#include "aes/aes_impl.h"
#include "aes/block_store.h"
#include "aes/key_words.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstring>
#include <type_traits>

namespace varnix_ostrel::aes {

namespace {

using std::size_t;
using std::uint32_t;
using std::uint8_t;

// AES-NI implies SSE2, which a 32-bit build does not otherwise assume.
#define AESNI_TARGET __attribute__((target("sse2,aes")))
#define VAES_TARGET __attribute__((target("aes,avx2,vaes")))

// A schedule's words, stored little-endian, are the FIPS-197 round keys byte for byte, which is
// the order the instructions take; the decryption schedule already holds the equivalent inverse
// cipher's keys in order of use, as AESDEC expects.
AESNI_TARGET inline __m128i round_key(const uint32_t* rk, int r) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 4 * r));
}

AESNI_TARGET inline __m128i load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// One access a block, in program order (block_store.h).
AESNI_TARGET inline void store(uint8_t* p, __m128i v) {
    *reinterpret_cast<volatile detail::block_vector*>(p) =
        reinterpret_cast<detail::block_vector>(v);
}

// Round keys copied once per bulk call into aligned locals, so rounds can take them as operands.
// The copy is key material like the schedule; it lives on the stack below the caller, which the
// dispatch wipes after every bulk call (and the fault guard after a fault), so it needs no
// destructor, which a guarded call left by a fault would skip.
template <int NR>
struct keys128 {
    __m128i k[NR + 1];
    AESNI_TARGET explicit keys128(const uint32_t* rk) {
#pragma GCC unroll 15
        for (int r = 0; r <= NR; ++r) k[r] = round_key(rk, r);
    }
    keys128(const keys128&) = delete;
    keys128& operator=(const keys128&) = delete;
};

// A lone block reads its round keys straight from the schedule: no copy to make or wipe.
template <int NR>
AESNI_TARGET void encrypt_one_ni(const uint8_t* in, uint8_t* out, const uint32_t* rk) {
    __m128i s = _mm_xor_si128(load(in), round_key(rk, 0));
#pragma GCC unroll 14
    for (int r = 1; r < NR; ++r) s = _mm_aesenc_si128(s, round_key(rk, r));
    store(out, _mm_aesenclast_si128(s, round_key(rk, NR)));
}

template <int NR>
AESNI_TARGET void decrypt_one_ni(const uint8_t* in, uint8_t* out, const uint32_t* rk) {
    __m128i s = _mm_xor_si128(load(in), round_key(rk, 0));
#pragma GCC unroll 14
    for (int r = 1; r < NR; ++r) s = _mm_aesdec_si128(s, round_key(rk, r));
    store(out, _mm_aesdeclast_si128(s, round_key(rk, NR)));
}

template <int NR>
AESNI_TARGET inline __m128i encrypt1(__m128i s, const keys128<NR>& ks) {
    s = _mm_xor_si128(s, ks.k[0]);
#pragma GCC unroll 14
    for (int r = 1; r < NR; ++r) s = _mm_aesenc_si128(s, ks.k[r]);
    return _mm_aesenclast_si128(s, ks.k[NR]);
}

template <int NR>
AESNI_TARGET inline __m128i decrypt1(__m128i s, const keys128<NR>& ks) {
    s = _mm_xor_si128(s, ks.k[0]);
#pragma GCC unroll 14
    for (int r = 1; r < NR; ++r) s = _mm_aesdec_si128(s, ks.k[r]);
    return _mm_aesdeclast_si128(s, ks.k[NR]);
}

// Eight independent blocks in flight: with a round latency of about four cycles and up to two
// rounds issued a cycle, that many keep the AES units busy.
constexpr int lanes = 8;

template <int NR>
AESNI_TARGET void encrypt_blocks_ni(const uint8_t* in, uint8_t* out, size_t blocks,
                                    const uint32_t* rk) {
    const keys128<NR> ks(rk);
    for (; blocks >= lanes; blocks -= lanes, in += 16 * lanes, out += 16 * lanes) {
        __m128i s[lanes];
#pragma GCC unroll 8
        for (int i = 0; i < lanes; ++i) s[i] = _mm_xor_si128(load(in + 16 * i), ks.k[0]);
#pragma GCC unroll 14
        for (int r = 1; r < NR; ++r) {
#pragma GCC unroll 8
            for (int i = 0; i < lanes; ++i) s[i] = _mm_aesenc_si128(s[i], ks.k[r]);
        }
#pragma GCC unroll 8
        for (int i = 0; i < lanes; ++i) store(out + 16 * i, _mm_aesenclast_si128(s[i], ks.k[NR]));
    }
    for (; blocks != 0; --blocks, in += 16, out += 16) store(out, encrypt1(load(in), ks));
}

template <int NR>
AESNI_TARGET void decrypt_blocks_ni(const uint8_t* in, uint8_t* out, size_t blocks,
                                    const uint32_t* rk) {
    const keys128<NR> ks(rk);
    for (; blocks >= lanes; blocks -= lanes, in += 16 * lanes, out += 16 * lanes) {
        __m128i s[lanes];
#pragma GCC unroll 8
        for (int i = 0; i < lanes; ++i) s[i] = _mm_xor_si128(load(in + 16 * i), ks.k[0]);
#pragma GCC unroll 14
        for (int r = 1; r < NR; ++r) {
#pragma GCC unroll 8
            for (int i = 0; i < lanes; ++i) s[i] = _mm_aesdec_si128(s[i], ks.k[r]);
        }
#pragma GCC unroll 8
        for (int i = 0; i < lanes; ++i) store(out + 16 * i, _mm_aesdeclast_si128(s[i], ks.k[NR]));
    }
    for (; blocks != 0; --blocks, in += 16, out += 16) store(out, decrypt1(load(in), ks));
}

// Serial by nature: each block waits for the rounds of the one before, so the chain runs at the
// latency of NR rounds a block. The next block's whitening (plaintext ^ round key 0) is folded
// into the last-round key of the current one, which takes the exclusive or off that chain; the
// ciphertext itself is recovered beside it.
template <int NR>
AESNI_TARGET void encrypt_cbc_ni(const uint8_t* in, uint8_t* out, size_t blocks, uint8_t chain[16],
                                 const uint32_t* rk) {
    const keys128<NR> ks(rk);
    __m128i x = _mm_xor_si128(_mm_xor_si128(load(in), ks.k[0]), load(chain));
    __m128i c;
    for (;;) {
#pragma GCC unroll 14
        for (int r = 1; r < NR; ++r) x = _mm_aesenc_si128(x, ks.k[r]);
        if (--blocks == 0) break;
        const __m128i next = _mm_xor_si128(load(in + 16), ks.k[0]);
        x = _mm_aesenclast_si128(x, _mm_xor_si128(ks.k[NR], next));
        c = _mm_xor_si128(x, next);
        store(out, c);
        in += 16;
        out += 16;
    }
    c = _mm_aesenclast_si128(x, ks.k[NR]);
    store(out, c);
    store(chain, c);
}

// All ciphertext of a group is loaded before any plaintext is stored, so in == out works. The
// exclusive or with the previous ciphertext rides in the last-round key.
template <int NR>
AESNI_TARGET void decrypt_cbc_ni(const uint8_t* in, uint8_t* out, size_t blocks, uint8_t chain[16],
                                 const uint32_t* rk) {
    const keys128<NR> ks(rk);
    __m128i prev = load(chain);
    for (; blocks >= lanes; blocks -= lanes, in += 16 * lanes, out += 16 * lanes) {
        __m128i c[lanes];
        __m128i s[lanes];
#pragma GCC unroll 8
        for (int i = 0; i < lanes; ++i) {
            c[i] = load(in + 16 * i);
            s[i] = _mm_xor_si128(c[i], ks.k[0]);
        }
#pragma GCC unroll 14
        for (int r = 1; r < NR; ++r) {
#pragma GCC unroll 8
            for (int i = 0; i < lanes; ++i) s[i] = _mm_aesdec_si128(s[i], ks.k[r]);
        }
        s[0] = _mm_aesdeclast_si128(s[0], _mm_xor_si128(ks.k[NR], prev));
#pragma GCC unroll 8
        for (int i = 1; i < lanes; ++i)
            s[i] = _mm_aesdeclast_si128(s[i], _mm_xor_si128(ks.k[NR], c[i - 1]));
#pragma GCC unroll 8
        for (int i = 0; i < lanes; ++i) store(out + 16 * i, s[i]);
        prev = c[lanes - 1];
    }
    for (; blocks != 0; --blocks, in += 16, out += 16) {
        const __m128i c = load(in);
        store(out, _mm_xor_si128(decrypt1(c, ks), prev));
        prev = c;
    }
    store(chain, prev);
}

// VAES stays a 64-bit path: a 32-bit build has eight vector registers, too few to keep sixteen
// blocks in flight, and narrower wide groups would need measuring on a processor that has VAES.
#if defined(__x86_64__)

// ---- VAES: two blocks a register, sixteen in flight ----

constexpr int wide_lanes = 8;                // 256-bit registers
constexpr int wide_blocks = 2 * wide_lanes;  // blocks a group

VAES_TARGET inline __m256i load2(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

VAES_TARGET inline void store2(uint8_t* p, __m256i v) {
    *reinterpret_cast<volatile detail::block_pair_vector*>(p) =
        reinterpret_cast<detail::block_pair_vector>(v);
}

template <int NR>
struct keys256 {
    __m256i k[NR + 1];
    VAES_TARGET explicit keys256(const uint32_t* rk) {
#pragma GCC unroll 15
        for (int r = 0; r <= NR; ++r)
            k[r] = _mm256_broadcastsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 4 * r)));
    }
    keys256(const keys256&) = delete;
    keys256& operator=(const keys256&) = delete;
};

// Whole groups only; returns how many blocks it did, the caller finishes the rest on AES-NI.
template <int NR>
VAES_TARGET size_t encrypt_groups_vaes(const uint8_t* in, uint8_t* out, size_t blocks,
                                       const uint32_t* rk) {
    const keys256<NR> ks(rk);
    size_t done = 0;
    for (; blocks - done >= wide_blocks; done += wide_blocks) {
        const uint8_t* src = in + 16 * done;
        uint8_t* dst = out + 16 * done;
        __m256i s[wide_lanes];
#pragma GCC unroll 8
        for (int i = 0; i < wide_lanes; ++i) s[i] = _mm256_xor_si256(load2(src + 32 * i), ks.k[0]);
#pragma GCC unroll 14
        for (int r = 1; r < NR; ++r) {
#pragma GCC unroll 8
            for (int i = 0; i < wide_lanes; ++i) s[i] = _mm256_aesenc_epi128(s[i], ks.k[r]);
        }
#pragma GCC unroll 8
        for (int i = 0; i < wide_lanes; ++i)
            store2(dst + 32 * i, _mm256_aesenclast_epi128(s[i], ks.k[NR]));
    }
    return done;
}

template <int NR>
VAES_TARGET size_t decrypt_groups_vaes(const uint8_t* in, uint8_t* out, size_t blocks,
                                       const uint32_t* rk) {
    const keys256<NR> ks(rk);
    size_t done = 0;
    for (; blocks - done >= wide_blocks; done += wide_blocks) {
        const uint8_t* src = in + 16 * done;
        uint8_t* dst = out + 16 * done;
        __m256i s[wide_lanes];
#pragma GCC unroll 8
        for (int i = 0; i < wide_lanes; ++i) s[i] = _mm256_xor_si256(load2(src + 32 * i), ks.k[0]);
#pragma GCC unroll 14
        for (int r = 1; r < NR; ++r) {
#pragma GCC unroll 8
            for (int i = 0; i < wide_lanes; ++i) s[i] = _mm256_aesdec_epi128(s[i], ks.k[r]);
        }
#pragma GCC unroll 8
        for (int i = 0; i < wide_lanes; ++i)
            store2(dst + 32 * i, _mm256_aesdeclast_epi128(s[i], ks.k[NR]));
    }
    return done;
}

// Register i holds blocks 2i and 2i+1; its exclusive-or partner is blocks 2i-1 and 2i, read from
// the input one block back, except for the first register, whose low half is the chaining value
// (in place, the input before the group has already been overwritten).
template <int NR>
VAES_TARGET size_t decrypt_cbc_groups_vaes(const uint8_t* in, uint8_t* out, size_t blocks,
                                           uint8_t chain[16], const uint32_t* rk) {
    const keys256<NR> ks(rk);
    __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chain));
    size_t done = 0;
    for (; blocks - done >= wide_blocks; done += wide_blocks) {
        const uint8_t* src = in + 16 * done;
        uint8_t* dst = out + 16 * done;
        __m256i s[wide_lanes];
        __m256i x[wide_lanes];
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        x[0] = _mm256_inserti128_si256(_mm256_castsi128_si256(prev), first, 1);
#pragma GCC unroll 8
        for (int i = 1; i < wide_lanes; ++i) x[i] = load2(src + 32 * i - 16);
#pragma GCC unroll 8
        for (int i = 0; i < wide_lanes; ++i) s[i] = _mm256_xor_si256(load2(src + 32 * i), ks.k[0]);
        prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * (wide_blocks - 1)));
#pragma GCC unroll 14
        for (int r = 1; r < NR; ++r) {
#pragma GCC unroll 8
            for (int i = 0; i < wide_lanes; ++i) s[i] = _mm256_aesdec_epi128(s[i], ks.k[r]);
        }
#pragma GCC unroll 8
        for (int i = 0; i < wide_lanes; ++i)
            store2(dst + 32 * i, _mm256_aesdeclast_epi128(s[i], _mm256_xor_si256(ks.k[NR], x[i])));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), prev);
    return done;
}

#endif  // __x86_64__

// ---- Key schedules ----
//
// SubWord comes from AESKEYGENASSIST and InvMixColumns from AESIMC, so building a schedule makes
// no lookup and takes no branch on a key byte. The instruction takes SubWord of its source's
// word 1 into word 0 and adds a round constant only to words 1 and 3.
AESNI_TARGET inline uint32_t sub_word(uint32_t u) {
    const __m128i x = _mm_set1_epi32(static_cast<int>(u));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_aeskeygenassist_si128(x, 0)));
}

template <int NR>
AESNI_TARGET void expand_enc_ni(const uint8_t* key, uint32_t* rk) {
    detail::expand_key_words<NR - 6>(key, rk, sub_word);
}

// The forward round keys turned round in place, the middle ones through InvMixColumns.
template <int NR>
AESNI_TARGET void expand_dec_ni(const uint8_t* key, uint32_t* rk) {
    detail::expand_key_words<NR - 6>(key, rk, sub_word);
    auto* k = reinterpret_cast<uint8_t*>(rk);
    const __m128i first = round_key(rk, 0);
    store(k, round_key(rk, NR));
    store(k + 16 * NR, first);
#pragma GCC unroll 7
    for (int j = 1; j < NR / 2; ++j) {
        const __m128i a = round_key(rk, j);
        store(k + 16 * j, _mm_aesimc_si128(round_key(rk, NR - j)));
        store(k + 16 * (NR - j), _mm_aesimc_si128(a));
    }
    store(k + 16 * (NR / 2), _mm_aesimc_si128(round_key(rk, NR / 2)));
}

// ---- Entry points: the round count picks the unrolled body ----

// The compiler keeps 16-byte vector data on the stack and takes round keys from it as operands,
// which must be aligned. A 32-bit Windows caller (a thread's start, code from another compiler)
// only promises 4 bytes, so on 32-bit builds each entry point aligns its own frame.
#if defined(__i386__)
#define AES_ENTRY __attribute__((force_align_arg_pointer))
#else
#define AES_ENTRY
#endif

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

AES_ENTRY void encrypt_block_ni(const uint8_t* in, uint8_t* out, const uint32_t* rk, int nr) {
    with_rounds(nr, [&](auto n) { encrypt_one_ni<n()>(in, out, rk); });
}

AES_ENTRY void decrypt_block_ni(const uint8_t* in, uint8_t* out, const uint32_t* rk, int nr) {
    with_rounds(nr, [&](auto n) { decrypt_one_ni<n()>(in, out, rk); });
}

AES_ENTRY void encrypt_many_ni(const uint8_t* in, uint8_t* out, size_t blocks, const uint32_t* rk,
                               int nr) {
    with_rounds(nr, [&](auto n) { encrypt_blocks_ni<n()>(in, out, blocks, rk); });
}

AES_ENTRY void decrypt_many_ni(const uint8_t* in, uint8_t* out, size_t blocks, const uint32_t* rk,
                               int nr) {
    with_rounds(nr, [&](auto n) { decrypt_blocks_ni<n()>(in, out, blocks, rk); });
}

AES_ENTRY void encrypt_chain_ni(const uint8_t* in, uint8_t* out, size_t blocks, uint8_t chain[16],
                                const uint32_t* rk, int nr) {
    with_rounds(nr, [&](auto n) { encrypt_cbc_ni<n()>(in, out, blocks, chain, rk); });
}

AES_ENTRY void decrypt_chain_ni(const uint8_t* in, uint8_t* out, size_t blocks, uint8_t chain[16],
                                const uint32_t* rk, int nr) {
    with_rounds(nr, [&](auto n) { decrypt_cbc_ni<n()>(in, out, blocks, chain, rk); });
}

AES_ENTRY void expand_enc_key_ni(const uint8_t* key, uint32_t* rk, int nr) {
    with_rounds(nr, [&](auto n) { expand_enc_ni<n()>(key, rk); });
}

AES_ENTRY void expand_dec_key_ni(const uint8_t* key, uint32_t* rk, int nr) {
    with_rounds(nr, [&](auto n) { expand_dec_ni<n()>(key, rk); });
}

#if defined(__x86_64__)
// The wide groups first, then what is left on 128-bit registers.
void encrypt_many_vaes(const uint8_t* in, uint8_t* out, size_t blocks, const uint32_t* rk, int nr) {
    size_t done = 0;
    with_rounds(nr, [&](auto n) { done = encrypt_groups_vaes<n()>(in, out, blocks, rk); });
    if (done < blocks) encrypt_many_ni(in + 16 * done, out + 16 * done, blocks - done, rk, nr);
}

void decrypt_many_vaes(const uint8_t* in, uint8_t* out, size_t blocks, const uint32_t* rk, int nr) {
    size_t done = 0;
    with_rounds(nr, [&](auto n) { done = decrypt_groups_vaes<n()>(in, out, blocks, rk); });
    if (done < blocks) decrypt_many_ni(in + 16 * done, out + 16 * done, blocks - done, rk, nr);
}

void decrypt_chain_vaes(const uint8_t* in, uint8_t* out, size_t blocks, uint8_t chain[16],
                        const uint32_t* rk, int nr) {
    size_t done = 0;
    with_rounds(nr,
                [&](auto n) { done = decrypt_cbc_groups_vaes<n()>(in, out, blocks, chain, rk); });
    if (done < blocks) {
        decrypt_chain_ni(in + 16 * done, out + 16 * done, blocks - done, chain, rk, nr);
    }
}

#endif

// A single block and the serial chain gain nothing from wide registers.
const detail::aes_impl aesni = {
    encrypt_block_ni,  decrypt_block_ni, encrypt_many_ni, decrypt_many_ni,
    encrypt_chain_ni,  decrypt_chain_ni, false,           expand_enc_key_ni,
    expand_dec_key_ni,
};

#if defined(__x86_64__)
const detail::aes_impl vaes = {
    encrypt_block_ni,
    decrypt_block_ni,
    encrypt_many_vaes,
    decrypt_many_vaes,
    encrypt_chain_ni,
    decrypt_chain_vaes,
    false,
    expand_enc_key_ni,
    expand_dec_key_ni,
};
#endif

}  // namespace

const detail::aes_impl* detail::aesni_impl() {
    return &aesni;
}

const detail::aes_impl* detail::vaes_impl() {
#if defined(__x86_64__)
    return &vaes;
#else
    return nullptr;
#endif
}

}  // namespace varnix_ostrel::aes

#else

namespace varnix_ostrel::aes {

const detail::aes_impl* detail::aesni_impl() {
    return nullptr;
}

const detail::aes_impl* detail::vaes_impl() {
    return nullptr;
}

}  // namespace varnix_ostrel::aes

#endif
