// SPDX-License-Identifier: MIT
// The rounds of the vector-permute path, written once over a register type `vec` and its
// operations (load, store, constant, splat, vxor, vand, vor, shuffle, high_nibbles, product,
// round_key), each block in a 128-bit lane. aes_vperm.cpp
// includes it once per register width, inside a namespace of its own, with VPERM_FN giving the
// functions the instruction set they are compiled for.

// The inverse in tower coordinates, b0 + 16 b1, for the output tables of the caller's choice.
struct tower_pair {
    vec b0, b1;
};

// The inverse of a1 y + a0 is (a1 y + a0 + a1) / d with d = lambda a1^2 + a0 a1 + a0^2, all in
// GF(2^4); 0 maps to 0.
VPERM_FN tower_pair invert_tower(vec a0, vec a1) {
    const vec a0a1 =
        product(shuffle(constant(first_log_table), a0), shuffle(constant(log_table), a1));
    const vec d = vxor(a0a1, vxor(shuffle(constant(square_table), a0),
                                  shuffle(constant(lambda_square_table), a1)));
    const vec log_inv_d = shuffle(constant(neg_log_table), d);
    const vec b1 = product(shuffle(constant(first_log_table), a1), log_inv_d);
    const vec sum = vxor(a0, a1);
    const vec b0 = product(shuffle(constant(first_log_table), sum), log_inv_d);
    return {b0, b1};
}

VPERM_FN vec from_tower(const tower_pair& b, const table16& out0, const table16& out1) {
    return vxor(shuffle(constant(out0), b.b0), shuffle(constant(out1), b.b1));
}

// Encryption keeps its state in tower coordinates between rounds (a0 in the low nibble of each
// byte, a1 in the high one), which shortens the serial chain of a round by the change of basis:
// the output tables give S and 2 S in tower coordinates, and the round keys are changed to
// them as they are loaded. Round key 0 is added before the state enters the tower basis, the last
// one after the last round has left it.
VPERM_FN vec to_tower_basis(vec x) {
    return vxor(shuffle(constant(to_tower_lo), vand(x, splat(0x0F))),
                shuffle(constant(to_tower_hi), high_nibbles(x)));
}

// Shuffles that include ShiftRows take S, 2 S and 3 S each to its row: a'_r = 2 a_r + 3 a_(r+1) +
// a_(r+2) + a_(r+3).
VPERM_FN vec fwd_round(vec s, vec k) {
    const tower_pair b = invert_tower(vand(s, splat(0x0F)), high_nibbles(s));
    const vec s1 = from_tower(b, fwd_tower_times1.out0, fwd_tower_times1.out1);
    const vec s2 = from_tower(b, fwd_tower_times2.out0, fwd_tower_times2.out1);
    const vec s3 = vxor(s1, s2);
    const vec row0 = shuffle(s2, constant(shift_rows_idx));
    const vec row1 = shuffle(s3, constant(shift_rows_rot1_idx));
    const vec row2 = shuffle(s1, constant(shift_rows_rot2_idx));
    const vec row3 = shuffle(s1, constant(shift_rows_rot3_idx));
    return vxor(vxor(row0, row1), vxor(vxor(row2, row3), k));
}

// From tower coordinates back to the AES basis, the output bytes.
VPERM_FN vec fwd_last_round(vec s, vec k) {
    const tower_pair b = invert_tower(vand(s, splat(0x0F)), high_nibbles(s));
    return vxor(shuffle(from_tower(b, fwd_output.out0, fwd_output.out1), constant(shift_rows_idx)),
                k);
}

// Decryption's state between rounds is in the basis of the inverse S-box's input (see
// aes_vperm.cpp), as encryption's is in tower coordinates.
VPERM_FN vec to_inv_input_basis(vec x) {
    return vxor(shuffle(constant(to_inv_input_lo), vand(x, splat(0x0F))),
                shuffle(constant(to_inv_input_hi), high_nibbles(x)));
}

// InvShiftRows, InvSubBytes and InvMixColumns, a'_r = 14 a_r + 11 a_(r+1) + 13 a_(r+2) +
// 9 a_(r+3), the products from the output tables and each taken to its row by a shuffle.
VPERM_FN vec inv_round(vec s, vec k) {
    const tower_pair b = invert_tower(vand(s, splat(0x0F)), high_nibbles(s));
    const vec row0 =
        shuffle(from_tower(b, inv_times14.out0, inv_times14.out1), constant(inv_shift_rows_idx));
    const vec row1 = shuffle(from_tower(b, inv_times11.out0, inv_times11.out1),
                             constant(inv_shift_rows_rot1_idx));
    const vec row2 = shuffle(from_tower(b, inv_times13.out0, inv_times13.out1),
                             constant(inv_shift_rows_rot2_idx));
    const vec row3 =
        shuffle(from_tower(b, inv_times9.out0, inv_times9.out1), constant(inv_shift_rows_rot3_idx));
    return vxor(vxor(row0, row1), vxor(vxor(row2, row3), k));
}

// Back to the AES basis, the output bytes.
VPERM_FN vec inv_last_round(vec s, vec k) {
    const tower_pair b = invert_tower(vand(s, splat(0x0F)), high_nibbles(s));
    return vxor(
        shuffle(from_tower(b, inv_output.out0, inv_output.out1), constant(inv_shift_rows_idx)), k);
}

// N blocks through all rounds side by side, so the shuffles of one fill the latencies of another.
// Basis(x) takes the state and the middle round keys to the basis the rounds work in.
template <int N, vec (*Basis)(vec), vec (*Round)(vec, vec), vec (*LastRound)(vec, vec)>
VPERM_FN void run_lanes(vec (&s)[N], const uint32_t* rk, int nr) {
    const vec k0 = round_key(rk, 0);
#pragma GCC unroll 4
    for (int i = 0; i < N; ++i) s[i] = Basis(vxor(s[i], k0));
    for (int r = 1; r < nr; ++r) {
        const vec k = Basis(round_key(rk, r));
#pragma GCC unroll 4
        for (int i = 0; i < N; ++i) s[i] = Round(s[i], k);
    }
    const vec kl = round_key(rk, nr);
#pragma GCC unroll 4
    for (int i = 0; i < N; ++i) s[i] = LastRound(s[i], kl);
}

template <int N>
VPERM_FN void encrypt_lanes(vec (&s)[N], const uint32_t* rk, int nr) {
    run_lanes<N, to_tower_basis, fwd_round, fwd_last_round>(s, rk, nr);
}

template <int N>
VPERM_FN void decrypt_lanes(vec (&s)[N], const uint32_t* rk, int nr) {
    run_lanes<N, to_inv_input_basis, inv_round, inv_last_round>(s, rk, nr);
}
