// SPDX-License-Identifier: MIT
// Inside the AES subsystem: the entry points each implementation provides. The public functions
// of aes.h check the round tag once and then call through the table of the path in use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "aes/aes.h"

namespace varnix_ostrel::aes::detail {

// Every block entry gets the round keys of a schedule whose tag has been checked, and its round
// count nr (10, 12 or 14). Contracts on in, out and chain as in aes.h.
struct aes_impl {
    void (*encrypt_block)(const std::uint8_t* in, std::uint8_t* out, const std::uint32_t* rk,
                          int nr);
    void (*decrypt_block)(const std::uint8_t* in, std::uint8_t* out, const std::uint32_t* rk,
                          int nr);
    void (*encrypt_blocks)(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                           const std::uint32_t* rk, int nr);
    void (*decrypt_blocks)(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                           const std::uint32_t* rk, int nr);
    void (*encrypt_cbc)(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                        std::uint8_t chain[16], const std::uint32_t* rk, int nr);
    void (*decrypt_cbc)(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                        std::uint8_t chain[16], const std::uint32_t* rk, int nr);
    // Whether the single-block functions leave bytes of the block on the stack, so that their
    // caller must wipe it; the instruction paths keep a lone block and its keys in registers.
    bool lone_block_uses_stack;
    // The key schedules from a key of nr - 6 words: the 4 (nr + 1) round-key words of encryption,
    // or of the equivalent inverse cipher in order of use; the words after them and the round tag
    // are left alone. Null on a path that builds its schedules with the table code.
    void (*expand_enc_key)(const std::uint8_t* key, std::uint32_t* rk, int nr);
    void (*expand_dec_key)(const std::uint8_t* key, std::uint32_t* rk, int nr);
};

// The constant-table code (aes.cpp): always there.
extern const aes_impl portable_impl;

// The bitsliced code (aes_ct.cpp): always there, constant time on every processor.
extern const aes_impl bitsliced_impl;

// Byte shuffles of 128-bit registers (aes_vperm.cpp): SSSE3 on x86, NEON on 64-bit Arm; null when
// the build is for another processor, and only to be called once cpu_features says the processor
// has the shuffle.
const aes_impl* vector_permute_impl();

// The vector-permute path as a processor without AVX2 runs it: SSSE3 alone, on x86. Null elsewhere
// and where the processor has no byte shuffle. For tests: vector_permute_impl() never gives it
// where AVX2 is, so they call it directly.
const aes_impl* vector_permute_ssse3_impl();

// The constant-time key schedules of both (aes_ct.cpp), with the contract of aes_impl's.
void expand_enc_key_constant_time(const std::uint8_t* key, std::uint32_t* rk, int nr);
void expand_dec_key_constant_time(const std::uint8_t* key, std::uint32_t* rk, int nr);

// The x86 AES instructions (aes_x86.cpp); null when the build is for another processor, and VAES
// also in 32-bit builds. Only call through them once cpu_features says the processor has the
// instructions.
const aes_impl* aesni_impl();
const aes_impl* vaes_impl();

// The Armv8 Cryptography Extension (aes_arm.cpp); null when the build is for another processor,
// and only to be called once cpu_features says the processor has the extension.
const aes_impl* armv8_impl();

// The path a process starts with, from the values of AES_PATH and AES_PORTABLE (null when
// unset) and the instruction paths this processor has. A non-empty AES_PATH wins: "hardware" (the
// fastest instruction path), "constant-time" or "table"; when it names no path, or one this
// processor lacks, `rejected` says why and the automatic choice is made. Without it, AES_PORTABLE
// set to anything but "" or "0" means the table path. The automatic choice is the fastest
// instruction path, else the constant-time one: vector-permute where there is a byte shuffle,
// else bitsliced.
enum class aes_path_rejection { none, unknown, unavailable };
struct aes_path_choice {
    aes_path path;
    aes_path_rejection rejected;
};
aes_path_choice choose_aes_path(const char* aes_path_value, const char* aes_portable,
                                bool has_aesni, bool has_vaes, bool has_armv8 = false,
                                bool has_vector_permute = false);

}  // namespace varnix_ostrel::aes::detail
