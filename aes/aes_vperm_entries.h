// SPDX-License-Identifier: MIT
// The entry points of the vector-permute path on 128-bit registers, one block each, over the
// operations and rounds of aes_vperm_rounds.h; included by aes_vperm.cpp once per instruction set.

VPERM_FN void encrypt_one(const uint8_t* in, uint8_t* out, const uint32_t* rk, int nr) {
    round_keys keys;
    prepare_keys<true>(keys, rk, nr);
    vec s[1] = {load(in)};
    encrypt_lanes(s, keys);
    store(out, s[0]);
}

VPERM_FN void decrypt_one(const uint8_t* in, uint8_t* out, const uint32_t* rk, int nr) {
    round_keys keys;
    prepare_keys<false>(keys, rk, nr);
    vec s[1] = {load(in)};
    decrypt_lanes(s, keys);
    store(out, s[0]);
}

constexpr int lanes = 4;

// A group is loaded whole before it is stored, so in == out works; one 16-byte store a block, in
// ascending order.
template <bool Encrypt>
VPERM_FN void ecb_many(const uint8_t* in, uint8_t* out, size_t blocks, const uint32_t* rk, int nr) {
    round_keys keys;
    prepare_keys<Encrypt>(keys, rk, nr);
    for (; blocks >= lanes; blocks -= lanes, in += 16 * lanes, out += 16 * lanes) {
        vec s[lanes];
#pragma GCC unroll 4
        for (int i = 0; i < lanes; ++i) s[i] = load(in + 16 * i);
        if (Encrypt) {
            encrypt_lanes(s, keys);
        } else {
            decrypt_lanes(s, keys);
        }
#pragma GCC unroll 4
        for (int i = 0; i < lanes; ++i) store(out + 16 * i, s[i]);
    }
    for (; blocks != 0; --blocks, in += 16, out += 16) {
        vec s[1] = {load(in)};
        if (Encrypt) {
            encrypt_lanes(s, keys);
        } else {
            decrypt_lanes(s, keys);
        }
        store(out, s[0]);
    }
}

VPERM_FN void encrypt_many(const uint8_t* in, uint8_t* out, size_t blocks, const uint32_t* rk,
                           int nr) {
    ecb_many<true>(in, out, blocks, rk, nr);
}

VPERM_FN void decrypt_many(const uint8_t* in, uint8_t* out, size_t blocks, const uint32_t* rk,
                           int nr) {
    ecb_many<false>(in, out, blocks, rk, nr);
}

// The chain stays in the rounds' basis from block to block: the last round's inversion also gives
// its output there (S times 1), to which the next plaintext and the keys around it are added in
// that basis, away from the chain, so a block's state skips the change of basis.
VPERM_FN void encrypt_chain(const uint8_t* in, uint8_t* out, size_t blocks, uint8_t chain[16],
                            const uint32_t* rk, int nr) {
    if (blocks == 0) return;
    round_keys keys;
    prepare_keys<true>(keys, rk, nr);
    const vec k0 = first_key<true>(keys);
    const vec k_last = last_key<true>(keys);
    const vec k_last_in_basis = to_enc_basis(k_last);
    const vec last = constant(enc_phases[nr & 3].last);
    vec c = load(chain);
    vec s[1] = {to_enc_basis(vxor(vxor(c, load(in)), k0))};
    for (;;) {
        // The next plaintext's part, ahead of the rounds it does not wait for.
        const vec next = blocks > 1 ? vxor(k_last_in_basis, to_enc_basis(vxor(load(in + 16), k0)))
                                    : k_last_in_basis;
        middle_rounds<1, true>(s, keys);
        const inverse_index b = invert(s[0]);
        c = vxor(shuffle(output(b, fwd_output), last), k_last);
        store(out, c);
        if (--blocks == 0) break;
        in += 16;
        out += 16;
        s[0] = vxor(shuffle(output(b, fwd_times1), last), next);
    }
    store(chain, c);
}

// The ciphertext of a group is in registers before its output may overwrite it.
template <int N>
VPERM_FN void cbc_decrypt_group(const uint8_t* in, uint8_t* out, vec& prev,
                                const round_keys& keys) {
    vec c[N];
    vec s[N];
#pragma GCC unroll 4
    for (int i = 0; i < N; ++i) s[i] = c[i] = load(in + 16 * i);
    decrypt_lanes(s, keys);
    store(out, vxor(s[0], prev));
#pragma GCC unroll 4
    for (int i = 1; i < N; ++i) store(out + 16 * i, vxor(s[i], c[i - 1]));
    prev = c[N - 1];
}

VPERM_FN void decrypt_chain(const uint8_t* in, uint8_t* out, size_t blocks, uint8_t chain[16],
                            const uint32_t* rk, int nr) {
    round_keys keys;
    prepare_keys<false>(keys, rk, nr);
    vec prev = load(chain);
    for (; blocks >= lanes; blocks -= lanes, in += 16 * lanes, out += 16 * lanes)
        cbc_decrypt_group<lanes>(in, out, prev, keys);
    for (; blocks != 0; --blocks, in += 16, out += 16) cbc_decrypt_group<1>(in, out, prev, keys);
    store(chain, prev);
}
