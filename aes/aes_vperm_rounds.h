// SPDX-License-Identifier: MIT
// The rounds of the vector-permute path, written once over a register type `vec` and its
// operations (load, store, constant, splat, vxor, vand, vor, shuffle, high_nibbles,
// add_saturated, exp_of_sum, xtime, round_key), each block in a 128-bit lane. aes_vperm.cpp
// includes it once per register width, inside a namespace of its own, with VPERM_FN giving the
// functions the instruction set they are compiled for.

// The inverse of a1 y + a0 is (a1 y + a0 + a1) / d with d = lambda a1^2 + a0 a1 + a0^2, all in
// GF(2^4); 0 maps to 0.
VPERM_FN vec sub_bytes(vec x, const sbox_tables& t) {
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

// a'_r = 2 (a_r + a_(r+1)) + a_(r+1) + (a_(r+2) + a_(r+3)), the rows rotated by shuffles.
VPERM_FN vec mix_columns(vec x, vec next_row) {
    const vec t = vxor(x, next_row);
    return vxor(vxor(xtime(t), next_row), shuffle(t, constant(rot2_idx)));
}

VPERM_FN vec fwd_round(vec s, vec k) {
    const vec sb = sub_bytes(s, fwd_tables);
    const vec x = shuffle(sb, constant(shift_rows_idx));
    const vec y = shuffle(sb, constant(shift_rows_rot1_idx));
    return vxor(mix_columns(x, y), k);
}

VPERM_FN vec fwd_last_round(vec s, vec k) {
    return vxor(shuffle(sub_bytes(s, fwd_tables), constant(shift_rows_idx)), k);
}

// InvMixColumns = MixColumns after a_r += 4 (a_r + a_(r+2)).
VPERM_FN vec inv_round(vec s, vec k) {
    vec x = shuffle(sub_bytes(s, inv_tables), constant(inv_shift_rows_idx));
    const vec u = vxor(x, shuffle(x, constant(rot2_idx)));
    x = vxor(x, xtime(xtime(u)));
    return vxor(mix_columns(x, shuffle(x, constant(rot1_idx))), k);
}

VPERM_FN vec inv_last_round(vec s, vec k) {
    return vxor(shuffle(sub_bytes(s, inv_tables), constant(inv_shift_rows_idx)), k);
}

// N blocks through all rounds side by side, so the shuffles of one fill the latencies of another.
template <int N>
VPERM_FN void encrypt_lanes(vec (&s)[N], const uint32_t* rk, int nr) {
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
VPERM_FN void decrypt_lanes(vec (&s)[N], const uint32_t* rk, int nr) {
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
