// SPDX-License-Identifier: MIT
// Key preparation and the in-place transform of Ostrel: the whole blocks in one bulk call, then
// the tail rule; the contracts are in the header.
#include "ostrel/transform.h"

#include <cstring>

#include "platform/secure_wipe.h"

namespace {

constexpr std::uint64_t block_len = 16;
constexpr unsigned key_bits = 256;

// With a tail, the last whole block is left to the stealing step, so the plain loop stops one
// block earlier.
std::uint64_t plain_blocks_end(std::uint64_t length) {
    const std::uint64_t tail = length % block_len;
    const std::uint64_t whole = length - tail;
    return tail == 0 ? whole : whole - block_len;
}

// Both directions share one shape, F being E or D: A = F(last whole block); the tail's place
// gets A[0..r-1], and the last whole block's place F(tail || A[r..15]). For encryption A is X;
// for decryption A is P_t || X[r..15], so the same steps put P_n and P_t back.
template <typename Schedule, typename Bulk, typename Block>
int transform_in_place(std::uint8_t* data, std::uint64_t length, const Schedule* ks, Bulk bulk,
                       Block block) {
    if (length == 0) return TRANSFORM_OK;
    if (length < block_len) return TRANSFORM_TOO_SHORT;
    const std::uint64_t end = plain_blocks_end(length);
    if (bulk(data, data, static_cast<std::size_t>(end / block_len), ks) != 0)
        return TRANSFORM_BAD_SCHEDULE;
    const std::size_t r = static_cast<std::size_t>(length % block_len);
    if (r == 0) return TRANSFORM_OK;

    std::uint8_t* last = data + end;
    std::uint8_t* tail = last + block_len;
    std::uint8_t a[block_len];
    std::uint8_t b[block_len];
    if (block(last, a, ks) != 0) return TRANSFORM_BAD_SCHEDULE;
    std::memcpy(b, tail, r);
    std::memcpy(b + r, a + r, block_len - r);
    std::memcpy(tail, a, r);
    if (block(b, last, ks) != 0) return TRANSFORM_BAD_SCHEDULE;
    return TRANSFORM_OK;
}

}  // namespace

void prepare_key(const char* key_text, std::uint8_t key[ostrel_key_len]) {
    prepare_key(key_text, key_text == nullptr ? 0 : std::strlen(key_text), key);
}

void prepare_key(const char* key_text, std::size_t length, std::uint8_t key[ostrel_key_len]) {
    const std::size_t copied = length < ostrel_key_len ? length : ostrel_key_len;
    for (std::size_t i = 0; i < ostrel_key_len; ++i)
        key[i] = i < copied ? static_cast<std::uint8_t>(key_text[i]) : 0;
}

int prepare_schedules(const char* key_text, std::uint8_t key[ostrel_key_len],
                      aes::enc_schedule* enc, aes::dec_schedule* dec) {
    prepare_key(key_text, key);
    int result = aes::expand_enc_key(key, key_bits, enc);
    if (result == 0) result = aes::expand_dec_key(key, key_bits, dec);
    platform::secure_wipe(key, ostrel_key_len);
    return result;
}

int prepare_schedules(const char* key_text, aes::enc_schedule* enc, aes::dec_schedule* dec) {
    std::uint8_t key[ostrel_key_len];
    return prepare_schedules(key_text, key, enc, dec);
}

int encrypt_in_place(std::uint8_t* data, std::uint64_t length, const aes::enc_schedule* ks) {
    return transform_in_place(data, length, ks, aes::encrypt_blocks, aes::encrypt_block);
}

int decrypt_in_place(std::uint8_t* data, std::uint64_t length, const aes::dec_schedule* ks) {
    return transform_in_place(data, length, ks, aes::decrypt_blocks, aes::decrypt_block);
}
