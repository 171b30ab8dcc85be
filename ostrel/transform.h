// SPDX-License-Identifier: MIT
// Ostrel's cipher work: the 32 key bytes from the key text, and the in-place AES-256 transform
// of a whole mapped file, block by block in file order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "aes/aes.h"

inline constexpr std::size_t ostrel_key_len = 32;  // bytes, AES-256

// The key bytes are the text's bytes as given, cut after the 32nd and filled up with zero bytes
// after the text's end (strncpy semantics). An empty text, or null, gives 32 zero bytes.
void prepare_key(const char* key_text, std::uint8_t key[ostrel_key_len]);

// The same for the `length` bytes at `key_text` (null only with length 0), which may hold zero
// bytes of their own. No branch and no memory address depends on the bytes' values, only on
// `length`; the text form above finds the length with strlen, which branches on each byte being
// zero and so tells the length alone.
void prepare_key(const char* key_text, std::size_t length, std::uint8_t key[ostrel_key_len]);

// prepare_key into `key`, then both AES-256 schedules from those bytes; `key` is wiped before
// returning. Returns 0, or the first non-zero result of the key expansion.
[[nodiscard]] int prepare_schedules(const char* key_text, std::uint8_t key[ostrel_key_len],
                                    aes::enc_schedule* enc, aes::dec_schedule* dec);
// The same with the key bytes in a buffer of its own.
[[nodiscard]] int prepare_schedules(const char* key_text, aes::enc_schedule* enc,
                                    aes::dec_schedule* dec);

// Results of the transforms.
enum : int {
    TRANSFORM_OK = 0,
    TRANSFORM_TOO_SHORT = -1,     // 1 to 15 bytes: no in-place reversible form exists
    TRANSFORM_BAD_SCHEDULE = -2,  // the block function refused the schedule
};

// Transform `length` bytes at `data` in place. Every whole 16-byte block is encrypted (or
// decrypted) on its own, in file order. A tail of r = 1..15 bytes after at least one whole block
// is finished with ciphertext stealing, so every byte is transformed, the length stays and
// the other direction restores the buffer exactly. Encryption, with P_n the last whole block
// and P_t the tail: X = E(P_n); the tail becomes X[0..r-1]; P_n's place gets E(P_t || X[r..15]).
//
// A buffer of 1 to 15 bytes is left untouched with TRANSFORM_TOO_SHORT; length 0 does nothing and
// returns TRANSFORM_OK. On TRANSFORM_BAD_SCHEDULE nothing has been written either, since the
// schedule is checked by the first block call. `data` needs no alignment.
[[nodiscard]] int encrypt_in_place(std::uint8_t* data, std::uint64_t length,
                                   const aes::enc_schedule* ks);
[[nodiscard]] int decrypt_in_place(std::uint8_t* data, std::uint64_t length,
                                   const aes::dec_schedule* ks);
