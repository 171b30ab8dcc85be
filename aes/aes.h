// SPDX-License-Identifier: MIT
// AES (FIPS-197): key schedules for 128-, 192- and 256-bit keys, the single-block functions and
// the bulk modes shared by both tools, on the table-driven path or the processor's AES
// instructions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnix_ostrel::aes {

// Word convention: a word holds one column, row 0 in its least significant byte; key and block
// bytes 4i..4i+3 form word i. So the words of a schedule, stored little-endian, are exactly the
// FIPS-197 expanded key.
//
// last_rk_offset is 16 x rounds (160, 192 or 224), the byte offset of the last round key. Its low
// byte is the round tag that the block functions check. A 128-bit build fills words 0-43, a
// 192-bit build 0-51, a 256-bit build 0-59; the rest is left as it was and never read.
struct enc_schedule {
    std::uint32_t round_keys[60];
    std::uint32_t last_rk_offset;
};

// The round keys of the equivalent inverse cipher (FIPS-197 5.3.5) in the order decryption uses
// them: the last encryption round key first, the cipher key last, the middle ones already passed
// through InvMixColumns.
struct dec_schedule {
    std::uint32_t round_keys[60];
    std::uint32_t last_rk_offset;
};

// Key lengths are given in bytes (16, 24, 32) or bits (128, 192, 256). Any other length returns
// -1 and leaves the schedule untouched; otherwise 0. Keys are not validated further.
int expand_enc_key(const std::uint8_t* key, unsigned key_len, enc_schedule* ks);
int expand_dec_key(const std::uint8_t* key, unsigned key_len, dec_schedule* ks);

// Straight-line builders for one key size each; always 0.
int expand_enc_key_128(const std::uint8_t* key, enc_schedule* ks);
int expand_enc_key_192(const std::uint8_t* key, enc_schedule* ks);
int expand_enc_key_256(const std::uint8_t* key, enc_schedule* ks);
int expand_dec_key_128(const std::uint8_t* key, dec_schedule* ks);
int expand_dec_key_192(const std::uint8_t* key, dec_schedule* ks);
int expand_dec_key_256(const std::uint8_t* key, dec_schedule* ks);

// One 16-byte block. in and out may be the same bytes (all input is read before any output is
// written) and need no alignment. Returns 0, or -1 without writing out when the round tag is not
// 160, 192 or 224. Nothing tells an encryption schedule from a decryption one: the wrong kind
// gives wrong output with result 0.
int encrypt_block(const std::uint8_t* in, std::uint8_t* out, const enc_schedule* ks);
int decrypt_block(const std::uint8_t* in, std::uint8_t* out, const dec_schedule* ks);

// ---- Many blocks ----
//
// `blocks` whole 16-byte blocks from in to out. in and out are either the same bytes or do not
// overlap at all; neither needs alignment. Each returns 0, or -1 without writing anything (out and
// chain stay as they were) when the round tag is bad, whatever `blocks` is; 0 blocks write nothing.
// The results are those of the single-block functions on the same schedule.
//
// How out is written, which ostrel's crash recovery relies on (ostrel/recovery.cpp): each block
// by one store instruction of 16 bytes, or of 32 (two whole blocks) on the 256-bit paths, and the
// stores in ascending order of the blocks. A process stopped between any two instructions (killed,
// say) so leaves out as its first k blocks new and the rest as they were, never a block that is
// part of each. One exception: a 32-bit x86 processor without SSE2 has no 16-byte store, and there
// a block goes out as four 4-byte ones. The order is that of the calling thread: when other
// processors, devices or the storage see the stores is for the caller's syncs to settle.

// Electronic codebook: every block on its own.
[[nodiscard]] int encrypt_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                                 const enc_schedule* ks);
[[nodiscard]] int decrypt_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                                 const dec_schedule* ks);

// Cipher block chaining. `chain` holds the block before the first one (the IV) on entry and the
// last ciphertext block on return, so consecutive calls continue one chain. Encryption is serial
// by nature; decryption works on several blocks at once.
[[nodiscard]] int encrypt_cbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                              std::uint8_t chain[16], const enc_schedule* ks);
[[nodiscard]] int decrypt_cbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                              std::uint8_t chain[16], const dec_schedule* ks);

// ---- Which implementation runs ----
//
// portable: the constant tables, on every processor; their lookups at secret indices leak through
// the cache, so this path runs only when asked for. The two constant-time software paths have no
// branch or address that depends on key or data: bitsliced on every processor, eight blocks at
// once where there are 128-bit vectors; vector_permute, one block a 128-bit register, where there
// is a byte shuffle (SSSE3, NEON), faster on a lone block and about as fast on many. aesni: the x86
// AES instructions on 128-bit registers, in 64-bit and 32-bit builds. vaes: the same on 256-bit
// registers, two blocks an instruction, for the bulk modes, in 64-bit builds. armv8: the AES
// instructions of the Armv8 Cryptography Extension on 64-bit Arm. Every path gives the same bytes
// and the same results.
//
// At the first call of any function above, the fastest instruction path the processor offers is
// chosen, else the faster constant-time one. The environment variable AES_PATH (hardware,
// constant-time or table) overrides that; a value that names no path, or one this processor lacks,
// gets one line on standard error and the automatic choice. Without AES_PATH, AES_PORTABLE set to a
// value other than "" or "0" means table. Both are read once per process.
enum class aes_path { portable, aesni, vaes, armv8, bitsliced, vector_permute };

[[nodiscard]] bool is_aes_path_available(aes_path path);
[[nodiscard]] aes_path active_aes_path();

// True for a path whose CBC decryption is slower than file I/O on one thread, so that callers
// gain by sharing it out over several: the software paths. The instruction paths keep up with
// the I/O on one.
[[nodiscard]] bool aes_path_shares_decryption(aes_path path);

// Switches every later call to `path`: a seam for tests and benchmarks. Returns 0, or -1 and keeps
// the path in use when this processor lacks the instructions. Safe to call from any thread, but
// calls already running finish on the path they started with.
[[nodiscard]] int select_aes_path(aes_path path);

}  // namespace varnix_ostrel::aes

// The short name the project's code calls it by, as platform:: for the platform layer.
namespace aes = varnix_ostrel::aes;
