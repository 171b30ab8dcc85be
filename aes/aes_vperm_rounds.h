// SPDX-License-Identifier: MIT
// The rounds of the vector-permute path, written once over a register type `vec` and its
// operations (load, store, constant, splat, vxor, vand, shuffle, high_nibbles, settle, round_key),
// each block in a 128-bit lane. aes_vperm.cpp includes it once per register width, inside a
// namespace of its own, with VPERM_FN giving the functions the instruction set they are compiled
// for.

// The inverse of each byte of x (the rounds' basis) as the indices of the output tables, in the
// five shuffles aes_vperm.cpp derives; k and i stay apart, as j's two halves, for the compiler
// would rather fold j's sum into the masks, one operation more.
struct inverse_index {
    vec io, jo;
};

VPERM_FN inverse_index invert(vec x) {
    const vec inv = constant(inverse_table);
    const vec k = settle(vand(x, splat(0x0F)));
    const vec i = settle(high_nibbles(x));
    const vec j = vxor(i, k);
    const vec ak = shuffle(constant(a_over_table), k);
    const vec iak = vxor(shuffle(inv, i), ak);
    const vec jak = vxor(shuffle(inv, j), ak);
    return {vxor(shuffle(inv, iak), j), vxor(shuffle(inv, jak), i)};
}

VPERM_FN vec output(const inverse_index& b, const output_tables& t) {
    return vxor(shuffle(constant(t.out0), b.io), shuffle(constant(t.out1), b.jo));
}

VPERM_FN vec change_basis(vec x, const table16& lo, const table16& hi) {
    return vxor(shuffle(constant(lo), vand(x, splat(0x0F))),
                shuffle(constant(hi), high_nibbles(x)));
}

VPERM_FN vec to_enc_basis(vec x) {
    return change_basis(x, enc_basis_lo, enc_basis_hi);
}

VPERM_FN vec to_dec_basis(vec x) {
    return change_basis(x, dec_basis_lo, dec_basis_hi);
}

// a'_r = 2 a_r + 3 a_(r+1) + a_(r+2) + a_(r+3), ShiftRows being in the layout, as u + R u + R^3 a
// with u = 2 a + R a and R the rotation of a column by one row: three rotations. (Four side by side
// make a shorter chain on paper, but measured slower in CBC encryption, where a round's shuffles
// compete for two ports.)
VPERM_FN vec fwd_round(vec s, vec k, const phase_tables& p) {
    const inverse_index b = invert(s);
    const vec s1 = settle(output(b, fwd_times1));
    const vec s2 = settle(output(b, fwd_times2));
    const vec u = vxor(s2, shuffle(s1, constant(p.rot1)));
    const vec rest = settle(vxor(shuffle(s1, constant(p.rot3)), k));
    return vxor(settle(vxor(u, rest)), shuffle(u, constant(p.rot1)));
}

// a'_r = 14 a_r + 11 a_(r+1) + 13 a_(r+2) + 9 a_(r+3) as 14 a + R (11 a + R (13 a + R 9 a)): three
// rotations of one table, and fewer operations waiting side by side than with one rotation a row,
// which measured faster in the bulk modes.
VPERM_FN vec inv_round(vec s, vec k, const phase_tables& p) {
    const inverse_index b = invert(s);
    const vec t3 = shuffle(settle(output(b, inv_times9)), constant(p.rot1));
    const vec t2 = shuffle(vxor(settle(output(b, inv_times13)), t3), constant(p.rot1));
    const vec t1 = shuffle(vxor(settle(output(b, inv_times11)), t2), constant(p.rot1));
    return vxor(settle(vxor(settle(output(b, inv_times14)), k)), t1);
}

// The last rounds leave for the AES basis and put the bytes in order.
VPERM_FN vec fwd_last_round(vec s, vec k, const phase_tables& p) {
    return vxor(shuffle(output(invert(s), fwd_output), constant(p.last)), k);
}

VPERM_FN vec inv_last_round(vec s, vec k, const phase_tables& p) {
    return vxor(shuffle(output(invert(s), inv_output), constant(p.last)), k);
}

// The middle round keys of one call in the rounds' bases and layouts, with S's 0x63 (see
// aes_vperm.cpp). The first and the last are read from the schedule where they are added, so no
// plain copy of a round key joins the ones in this array, which lives on the stack.
struct round_keys {
    vec k[14];
    const uint32_t* rk;
    int nr;
};

template <bool Encrypt>
VPERM_FN void prepare_keys(round_keys& keys, const uint32_t* rk, int nr) {
    const phase_tables* phases = Encrypt ? enc_phases : dec_phases;
    keys.rk = rk;
    keys.nr = nr;
    for (int r = 1; r < nr; ++r) {
        const vec k = vxor(round_key(rk, r), splat(0x63));
        keys.k[r] =
            shuffle(Encrypt ? to_enc_basis(k) : to_dec_basis(k), constant(phases[r & 3].key));
    }
}

// Key 0, added before the state enters the basis; decryption's carries the 0x63.
template <bool Encrypt>
VPERM_FN vec first_key(const round_keys& keys) {
    const vec k = round_key(keys.rk, 0);
    return Encrypt ? k : vxor(k, splat(0x63));
}

// Key nr, added in the AES basis; encryption's carries S's 0x63.
template <bool Encrypt>
VPERM_FN vec last_key(const round_keys& keys) {
    const vec k = round_key(keys.rk, keys.nr);
    return Encrypt ? vxor(k, splat(0x63)) : k;
}

// Rounds 1 to nr - 1 of N blocks side by side, so the shuffles of one fill the latencies of
// another; the state enters in the rounds' basis and leaves in the layout of round nr - 1.
template <int N, bool Encrypt>
VPERM_FN void middle_rounds(vec (&s)[N], const round_keys& keys) {
    const phase_tables* phases = Encrypt ? enc_phases : dec_phases;
    for (int r = 1; r < keys.nr; ++r) {
        const phase_tables& p = phases[r & 3];
#pragma GCC unroll 8
        for (int i = 0; i < N; ++i)
            s[i] = Encrypt ? fwd_round(s[i], keys.k[r], p) : inv_round(s[i], keys.k[r], p);
    }
}

template <int N, bool Encrypt>
VPERM_FN void run_lanes(vec (&s)[N], const round_keys& keys) {
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) {
        const vec x = vxor(s[i], first_key<Encrypt>(keys));
        s[i] = Encrypt ? to_enc_basis(x) : to_dec_basis(x);
    }
    middle_rounds<N, Encrypt>(s, keys);
    const phase_tables& p = (Encrypt ? enc_phases : dec_phases)[keys.nr & 3];
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i)
        s[i] = Encrypt ? fwd_last_round(s[i], last_key<Encrypt>(keys), p)
                       : inv_last_round(s[i], last_key<Encrypt>(keys), p);
}

template <int N>
VPERM_FN void encrypt_lanes(vec (&s)[N], const round_keys& keys) {
    run_lanes<N, true>(s, keys);
}

template <int N>
VPERM_FN void decrypt_lanes(vec (&s)[N], const round_keys& keys) {
    run_lanes<N, false>(s, keys);
}
