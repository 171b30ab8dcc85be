// SPDX-License-Identifier: MIT
// The table-driven (portable) path behind aes.h: key schedules, block functions and bulk modes.
//
// Timing: the key expansion and the rounds look up tables at indices made of key and data bytes,
// so which cache lines are touched depends on the secret. A program on the same machine that can
// watch the cache may learn the key from that. This path runs only when AES_PATH=table or
// AES_PORTABLE asks for it; the instruction paths and the constant-time software paths build
// their schedules and run their rounds with the same instructions and addresses whatever the
// bytes.
#include "aes/aes.h"

#include "aes/aes_impl.h"
#include "aes/aes_tables.h"
#include "aes/block_store.h"

namespace varnix_ostrel::aes {

namespace {

using std::size_t;
using std::uint32_t;
using std::uint8_t;

constexpr unsigned b0(uint32_t u) {
    return u & 0xFF;
}
constexpr unsigned b1(uint32_t u) {
    return (u >> 8) & 0xFF;
}
constexpr unsigned b2(uint32_t u) {
    return (u >> 16) & 0xFF;
}
constexpr unsigned b3(uint32_t u) {
    return u >> 24;
}

inline uint32_t load_word(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline void store_word(uint8_t* p, uint32_t w) {
    p[0] = static_cast<uint8_t>(w);
    p[1] = static_cast<uint8_t>(w >> 8);
    p[2] = static_cast<uint8_t>(w >> 16);
    p[3] = static_cast<uint8_t>(w >> 24);
}

// ---- Key expansion ----

inline uint32_t sub_word(uint32_t u) {
    return fwd_last_table[0][b0(u)] ^ fwd_last_table[1][b1(u)] ^ fwd_last_table[2][b2(u)] ^
           fwd_last_table[3][b3(u)];
}

// SubWord(RotWord(u)) in the word convention: byte k of the result is S of byte k + 1 of u.
inline uint32_t sub_rot_word(uint32_t u) {
    return fwd_last_table[0][b1(u)] ^ fwd_last_table[1][b2(u)] ^ fwd_last_table[2][b3(u)] ^
           fwd_last_table[3][b0(u)];
}

inline uint32_t inv_mix(uint32_t u) {
    return inv_mix_table[0][b0(u)] ^ inv_mix_table[1][b1(u)] ^ inv_mix_table[2][b2(u)] ^
           inv_mix_table[3][b3(u)];
}

inline void load_key_4(const uint8_t* key, uint32_t* w) {
    w[0] = load_word(key);
    w[1] = load_word(key + 4);
    w[2] = load_word(key + 8);
    w[3] = load_word(key + 12);
}

inline void load_key_6(const uint8_t* key, uint32_t* w) {
    load_key_4(key, w);
    w[4] = load_word(key + 16);
    w[5] = load_word(key + 20);
}

inline void load_key_8(const uint8_t* key, uint32_t* w) {
    load_key_6(key, w);
    w[6] = load_word(key + 24);
    w[7] = load_word(key + 28);
}

// One group of Nk = 4 words starting at w[i], i a multiple of 4.
inline void group_128(uint32_t* w, int i, uint32_t rcon) {
    w[i] = w[i - 4] ^ sub_rot_word(w[i - 1]) ^ rcon;
    w[i + 1] = w[i - 3] ^ w[i];
    w[i + 2] = w[i - 2] ^ w[i + 1];
    w[i + 3] = w[i - 1] ^ w[i + 2];
}

// The first four words of a group of Nk = 6 or 8 starting at w[i], i a multiple of Nk.
inline void group_head(uint32_t* w, int i, int nk, uint32_t rcon) {
    w[i] = w[i - nk] ^ sub_rot_word(w[i - 1]) ^ rcon;
    w[i + 1] = w[i + 1 - nk] ^ w[i];
    w[i + 2] = w[i + 2 - nk] ^ w[i + 1];
    w[i + 3] = w[i + 3 - nk] ^ w[i + 2];
}

inline void group_192(uint32_t* w, int i, uint32_t rcon) {
    group_head(w, i, 6, rcon);
    w[i + 4] = w[i - 2] ^ w[i + 3];
    w[i + 5] = w[i - 1] ^ w[i + 4];
}

inline void group_256(uint32_t* w, int i, uint32_t rcon) {
    group_head(w, i, 8, rcon);
    w[i + 4] = w[i - 4] ^ sub_word(w[i + 3]);
    w[i + 5] = w[i - 3] ^ w[i + 4];
    w[i + 6] = w[i - 2] ^ w[i + 5];
    w[i + 7] = w[i - 1] ^ w[i + 6];
}

// FIPS-197 KeyExpansion into w[0..43].
inline void expand_words_128(const uint8_t* key, uint32_t* w) {
    load_key_4(key, w);
    group_128(w, 4, round_constants[0]);
    group_128(w, 8, round_constants[1]);
    group_128(w, 12, round_constants[2]);
    group_128(w, 16, round_constants[3]);
    group_128(w, 20, round_constants[4]);
    group_128(w, 24, round_constants[5]);
    group_128(w, 28, round_constants[6]);
    group_128(w, 32, round_constants[7]);
    group_128(w, 36, round_constants[8]);
    group_128(w, 40, round_constants[9]);
}

// w[0..51]: the eighth group stops after its fourth word.
inline void expand_words_192(const uint8_t* key, uint32_t* w) {
    load_key_6(key, w);
    group_192(w, 6, round_constants[0]);
    group_192(w, 12, round_constants[1]);
    group_192(w, 18, round_constants[2]);
    group_192(w, 24, round_constants[3]);
    group_192(w, 30, round_constants[4]);
    group_192(w, 36, round_constants[5]);
    group_192(w, 42, round_constants[6]);
    group_head(w, 48, 6, round_constants[7]);
}

// w[0..59]: the seventh group stops after its fourth word, before any SubWord step.
inline void expand_words_256(const uint8_t* key, uint32_t* w) {
    load_key_8(key, w);
    group_256(w, 8, round_constants[0]);
    group_256(w, 16, round_constants[1]);
    group_256(w, 24, round_constants[2]);
    group_256(w, 32, round_constants[3]);
    group_256(w, 40, round_constants[4]);
    group_256(w, 48, round_constants[5]);
    group_head(w, 56, 8, round_constants[6]);
}

// Swaps round keys j and nr - j of a forward schedule in place. Keys strictly between the first
// and the last round pass through InvMixColumns, so the inverse rounds keep the table pattern of
// the forward ones.
inline void swap_words(uint32_t* a, uint32_t* b, bool mix) {
    const uint32_t x = *a;
    const uint32_t y = *b;
    *a = mix ? inv_mix(y) : y;
    *b = mix ? inv_mix(x) : x;
}

inline void mirror_pair(uint32_t* rk, int j, int nr) {
    uint32_t* a = rk + 4 * j;
    uint32_t* b = rk + 4 * (nr - j);
    const bool mix = j != 0;
    swap_words(a, b, mix);
    swap_words(a + 1, b + 1, mix);
    swap_words(a + 2, b + 2, mix);
    swap_words(a + 3, b + 3, mix);
}

// The round key in the middle of the schedule stays where it is.
inline void mix_middle(uint32_t* rk, int j) {
    uint32_t* a = rk + 4 * j;
    a[0] = inv_mix(a[0]);
    a[1] = inv_mix(a[1]);
    a[2] = inv_mix(a[2]);
    a[3] = inv_mix(a[3]);
}

// ---- Block rounds ----

struct state {
    uint32_t s0, s1, s2, s3;
};

// Every block goes out through store_block, one 16-byte store where the processor has one (the
// rule in aes.h).
inline void store_state(uint8_t* out, const state& s) {
    alignas(16) uint8_t block[16];
    store_word(block, s.s0);
    store_word(block + 4, s.s1);
    store_word(block + 8, s.s2);
    store_word(block + 12, s.s3);
    detail::store_block(out, block);
}

// Byte k of column c comes from column c + k (ShiftRows).
inline uint32_t fwd_column(const detail::table_set& t, uint32_t a, uint32_t b, uint32_t c,
                           uint32_t d, uint32_t k) {
    return t[0][b0(a)] ^ t[1][b1(b)] ^ t[2][b2(c)] ^ t[3][b3(d)] ^ k;
}

inline state fwd_round(const state& s, const uint32_t* rk) {
    const auto& t = fwd_round_table;
    return {
        fwd_column(t, s.s0, s.s1, s.s2, s.s3, rk[0]), fwd_column(t, s.s1, s.s2, s.s3, s.s0, rk[1]),
        fwd_column(t, s.s2, s.s3, s.s0, s.s1, rk[2]), fwd_column(t, s.s3, s.s0, s.s1, s.s2, rk[3])};
}

inline state fwd_last_round(const state& s, const uint32_t* rk) {
    const auto& t = fwd_last_table;
    return {
        fwd_column(t, s.s0, s.s1, s.s2, s.s3, rk[0]), fwd_column(t, s.s1, s.s2, s.s3, s.s0, rk[1]),
        fwd_column(t, s.s2, s.s3, s.s0, s.s1, rk[2]), fwd_column(t, s.s3, s.s0, s.s1, s.s2, rk[3])};
}

// Byte k of column c comes from column c - k (InvShiftRows); the same helper with the columns
// passed in the inverse order.
inline state inv_round(const state& s, const uint32_t* rk) {
    const auto& t = inv_round_table;
    return {
        fwd_column(t, s.s0, s.s3, s.s2, s.s1, rk[0]), fwd_column(t, s.s1, s.s0, s.s3, s.s2, rk[1]),
        fwd_column(t, s.s2, s.s1, s.s0, s.s3, rk[2]), fwd_column(t, s.s3, s.s2, s.s1, s.s0, rk[3])};
}

inline state inv_last_round(const state& s, const uint32_t* rk) {
    const auto& t = inv_last_table;
    return {
        fwd_column(t, s.s0, s.s3, s.s2, s.s1, rk[0]), fwd_column(t, s.s1, s.s0, s.s3, s.s2, rk[1]),
        fwd_column(t, s.s2, s.s1, s.s0, s.s3, rk[2]), fwd_column(t, s.s3, s.s2, s.s1, s.s0, rk[3])};
}

inline state load_block(const uint8_t* in) {
    return {load_word(in), load_word(in + 4), load_word(in + 8), load_word(in + 12)};
}

inline state xor_state(const state& a, const state& b) {
    return {a.s0 ^ b.s0, a.s1 ^ b.s1, a.s2 ^ b.s2, a.s3 ^ b.s3};
}

// 14 rounds run two and fall into the 12-round path, which runs two and falls into the common
// 10-round body, so one body serves all key sizes. Each stretch has an even number of rounds, so
// the state is back in `s` where the next stretch starts.
inline state encrypt_state(state s, const uint32_t* rk, int nr) {
    s = xor_state(s, {rk[0], rk[1], rk[2], rk[3]});
    state t;
    switch (nr) {
        case 14:
            t = fwd_round(s, rk + 4);
            s = fwd_round(t, rk + 8);
            rk += 8;
            [[fallthrough]];
        case 12:
            t = fwd_round(s, rk + 4);
            s = fwd_round(t, rk + 8);
            rk += 8;
            [[fallthrough]];
        default:
            t = fwd_round(s, rk + 4);
            s = fwd_round(t, rk + 8);
            t = fwd_round(s, rk + 12);
            s = fwd_round(t, rk + 16);
            t = fwd_round(s, rk + 20);
            s = fwd_round(t, rk + 24);
            t = fwd_round(s, rk + 28);
            s = fwd_round(t, rk + 32);
            t = fwd_round(s, rk + 36);
            s = fwd_last_round(t, rk + 40);
    }
    return s;
}

inline state decrypt_state(state s, const uint32_t* rk, int nr) {
    s = xor_state(s, {rk[0], rk[1], rk[2], rk[3]});
    state t;
    switch (nr) {
        case 14:
            t = inv_round(s, rk + 4);
            s = inv_round(t, rk + 8);
            rk += 8;
            [[fallthrough]];
        case 12:
            t = inv_round(s, rk + 4);
            s = inv_round(t, rk + 8);
            rk += 8;
            [[fallthrough]];
        default:
            t = inv_round(s, rk + 4);
            s = inv_round(t, rk + 8);
            t = inv_round(s, rk + 12);
            s = inv_round(t, rk + 16);
            t = inv_round(s, rk + 20);
            s = inv_round(t, rk + 24);
            t = inv_round(s, rk + 28);
            s = inv_round(t, rk + 32);
            t = inv_round(s, rk + 36);
            s = inv_last_round(t, rk + 40);
    }
    return s;
}

void encrypt_one(const uint8_t* in, uint8_t* out, const uint32_t* rk, int nr) {
    store_state(out, encrypt_state(load_block(in), rk, nr));
}

void decrypt_one(const uint8_t* in, uint8_t* out, const uint32_t* rk, int nr) {
    store_state(out, decrypt_state(load_block(in), rk, nr));
}

// ---- Bulk modes ----
//
// A lone block is one long chain of dependent lookups, and each round issues its sixteen table
// loads and four round-key loads before its last lookup returns. Independent blocks side by side
// fill those gaps, but on a processor with two load ports the loads themselves set the pace soon
// after: two blocks reach it, and a third or fourth only adds register spills (each more loads),
// which measured slower on x86-64. The width stays a parameter; every width gives the same bytes.
constexpr int lanes = 2;

// N blocks through all rounds, round by round, so the lookups of one block overlap those of the
// others.
template <int N>
inline void encrypt_lanes(state (&s)[N], const uint32_t* rk, int nr) {
    const state k0 = {rk[0], rk[1], rk[2], rk[3]};
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) s[i] = xor_state(s[i], k0);
    // nr - 1 full rounds, an odd number: pairs, then one.
    for (int r = 1; r < nr - 1; r += 2) {
#pragma GCC unroll 8
        for (int i = 0; i < N; ++i) s[i] = fwd_round(fwd_round(s[i], rk + 4), rk + 8);
        rk += 8;
    }
    rk += 4;
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) s[i] = fwd_round(s[i], rk);
    rk += 4;
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) s[i] = fwd_last_round(s[i], rk);
}

template <int N>
inline void decrypt_lanes(state (&s)[N], const uint32_t* rk, int nr) {
    const state k0 = {rk[0], rk[1], rk[2], rk[3]};
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) s[i] = xor_state(s[i], k0);
    // nr - 1 full rounds, an odd number: pairs, then one.
    for (int r = 1; r < nr - 1; r += 2) {
#pragma GCC unroll 8
        for (int i = 0; i < N; ++i) s[i] = inv_round(inv_round(s[i], rk + 4), rk + 8);
        rk += 8;
    }
    rk += 4;
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) s[i] = inv_round(s[i], rk);
    rk += 4;
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) s[i] = inv_last_round(s[i], rk);
}

// N blocks of ECB; all are loaded before any is stored, so in == out works.
template <int N, bool Encrypt>
inline void ecb_group(const uint8_t* in, uint8_t* out, const uint32_t* rk, int nr) {
    state s[N];
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) s[i] = load_block(in + 16 * i);
    if (Encrypt) {
        encrypt_lanes(s, rk, nr);
    } else {
        decrypt_lanes(s, rk, nr);
    }
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) store_state(out + 16 * i, s[i]);
}

// The last blocks, fewer than a group, as one narrower group.
template <bool Encrypt, int N = lanes - 1>
inline void ecb_rest(const uint8_t* in, uint8_t* out, size_t blocks, const uint32_t* rk, int nr) {
    if constexpr (N > 0) {
        if (blocks == N) {
            ecb_group<N, Encrypt>(in, out, rk, nr);
        } else {
            ecb_rest<Encrypt, N - 1>(in, out, blocks, rk, nr);
        }
    }
}

template <bool Encrypt>
inline void ecb_many(const uint8_t* in, uint8_t* out, size_t blocks, const uint32_t* rk, int nr) {
    for (; blocks >= lanes; blocks -= lanes, in += 16 * lanes, out += 16 * lanes)
        ecb_group<lanes, Encrypt>(in, out, rk, nr);
    ecb_rest<Encrypt>(in, out, blocks, rk, nr);
}

void encrypt_many(const uint8_t* in, uint8_t* out, size_t blocks, const uint32_t* rk, int nr) {
    ecb_many<true>(in, out, blocks, rk, nr);
}

void decrypt_many(const uint8_t* in, uint8_t* out, size_t blocks, const uint32_t* rk, int nr) {
    ecb_many<false>(in, out, blocks, rk, nr);
}

// Each block waits for the one before: nothing to interleave. The chaining value stays in
// registers from block to block.
void encrypt_chain(const uint8_t* in, uint8_t* out, size_t blocks, uint8_t chain[16],
                   const uint32_t* rk, int nr) {
    state c = load_block(chain);
    for (; blocks != 0; --blocks, in += 16, out += 16) {
        c = encrypt_state(xor_state(load_block(in), c), rk, nr);
        store_state(out, c);
    }
    store_state(chain, c);
}

// N blocks of CBC decryption. The ciphertext is in registers before the output may overwrite it,
// so in == out works; `prev` is the block before the group and becomes its last one.
template <int N>
inline void cbc_decrypt_group(const uint8_t* in, uint8_t* out, state& prev, const uint32_t* rk,
                              int nr) {
    state c[N];
    state s[N];
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) s[i] = c[i] = load_block(in + 16 * i);
    decrypt_lanes(s, rk, nr);
    store_state(out, xor_state(s[0], prev));
#pragma GCC unroll 8
    for (int i = 1; i < N; ++i) store_state(out + 16 * i, xor_state(s[i], c[i - 1]));
    prev = c[N - 1];
}

template <int N = lanes - 1>
inline void cbc_decrypt_rest(const uint8_t* in, uint8_t* out, size_t blocks, state& prev,
                             const uint32_t* rk, int nr) {
    if constexpr (N > 0) {
        if (blocks == N) {
            cbc_decrypt_group<N>(in, out, prev, rk, nr);
        } else {
            cbc_decrypt_rest<N - 1>(in, out, blocks, prev, rk, nr);
        }
    }
}

void decrypt_chain(const uint8_t* in, uint8_t* out, size_t blocks, uint8_t chain[16],
                   const uint32_t* rk, int nr) {
    state prev = load_block(chain);
    for (; blocks >= lanes; blocks -= lanes, in += 16 * lanes, out += 16 * lanes)
        cbc_decrypt_group<lanes>(in, out, prev, rk, nr);
    cbc_decrypt_rest(in, out, blocks, prev, rk, nr);
    store_state(chain, prev);
}

// ---- Key schedules ----
//
// The reference expansion, the one the instruction paths' builders must match word for word.
// Each size is one straight-line function; the decryption builders expand the forward words
// straight into the record and then turn the record round for round, so no second copy of the
// key material is made.

void expand_enc_128(const uint8_t* key, uint32_t* rk) {
    expand_words_128(key, rk);
}

void expand_enc_192(const uint8_t* key, uint32_t* rk) {
    expand_words_192(key, rk);
}

void expand_enc_256(const uint8_t* key, uint32_t* rk) {
    expand_words_256(key, rk);
}

void expand_dec_128(const uint8_t* key, uint32_t* rk) {
    expand_words_128(key, rk);
    mirror_pair(rk, 0, 10);
    mirror_pair(rk, 1, 10);
    mirror_pair(rk, 2, 10);
    mirror_pair(rk, 3, 10);
    mirror_pair(rk, 4, 10);
    mix_middle(rk, 5);
}

void expand_dec_192(const uint8_t* key, uint32_t* rk) {
    expand_words_192(key, rk);
    mirror_pair(rk, 0, 12);
    mirror_pair(rk, 1, 12);
    mirror_pair(rk, 2, 12);
    mirror_pair(rk, 3, 12);
    mirror_pair(rk, 4, 12);
    mirror_pair(rk, 5, 12);
    mix_middle(rk, 6);
}

void expand_dec_256(const uint8_t* key, uint32_t* rk) {
    expand_words_256(key, rk);
    mirror_pair(rk, 0, 14);
    mirror_pair(rk, 1, 14);
    mirror_pair(rk, 2, 14);
    mirror_pair(rk, 3, 14);
    mirror_pair(rk, 4, 14);
    mirror_pair(rk, 5, 14);
    mirror_pair(rk, 6, 14);
    mix_middle(rk, 7);
}

void expand_enc_key(const uint8_t* key, uint32_t* rk, int nr) {
    switch (nr) {
        case 10:
            expand_enc_128(key, rk);
            break;
        case 12:
            expand_enc_192(key, rk);
            break;
        default:
            expand_enc_256(key, rk);
            break;
    }
}

void expand_dec_key(const uint8_t* key, uint32_t* rk, int nr) {
    switch (nr) {
        case 10:
            expand_dec_128(key, rk);
            break;
        case 12:
            expand_dec_192(key, rk);
            break;
        default:
            expand_dec_256(key, rk);
            break;
    }
}

}  // namespace

const detail::aes_impl detail::portable_impl = {
    encrypt_one,   decrypt_one, encrypt_many,   decrypt_many,   encrypt_chain,
    decrypt_chain, true,        expand_enc_key, expand_dec_key,
};

}  // namespace varnix_ostrel::aes
