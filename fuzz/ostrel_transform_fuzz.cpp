// SPDX-License-Identifier: MIT
// Ostrel's in-place transform on arbitrary buffers and key texts: whole blocks are AES-256 on
// their own, a tail is finished by the stealing rule, nothing outside the buffer is touched, and
// either direction followed by the other restores the buffer.
//
// Input: the key text up to the first NUL byte, then the buffer.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "aes/aes.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_target.h"
#include "ostrel/transform.h"

namespace {

using byte_vector = std::vector<std::uint8_t>;

byte_vector block_at(const byte_vector& b, std::size_t at) {
    return byte_vector(b.begin() + static_cast<std::ptrdiff_t>(at),
                       b.begin() + static_cast<std::ptrdiff_t>(at + 16));
}

byte_vector encrypt_one(const byte_vector& block, const aes::enc_schedule& ks) {
    byte_vector out(16);
    FUZZ_CHECK(aes::encrypt_block(block.data(), out.data(), &ks) == 0);
    return out;
}

// The expected image, built from single-block calls: ECB up to the last whole block P_n; with a
// tail P_t of r bytes, X = E(P_n), the tail becomes X[0..r-1], P_n's place gets E(P_t||X[r..]).
byte_vector model_encrypt(const byte_vector& plain, const aes::enc_schedule& ks) {
    byte_vector out = plain;
    const std::size_t r = plain.size() % 16;
    const std::size_t whole = plain.size() - r;
    const std::size_t plain_end = r == 0 ? whole : whole - 16;
    for (std::size_t at = 0; at < plain_end; at += 16) {
        const byte_vector c = encrypt_one(block_at(plain, at), ks);
        std::copy(c.begin(), c.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    }
    if (r == 0) return out;
    const byte_vector x = encrypt_one(block_at(plain, plain_end), ks);
    byte_vector y(plain.begin() + static_cast<std::ptrdiff_t>(whole), plain.end());
    y.insert(y.end(), x.begin() + static_cast<std::ptrdiff_t>(r), x.end());
    const byte_vector ey = encrypt_one(y, ks);
    std::copy(ey.begin(), ey.end(), out.begin() + static_cast<std::ptrdiff_t>(plain_end));
    std::copy(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(r),
              out.begin() + static_cast<std::ptrdiff_t>(whole));
    return out;
}

// Runs a transform on a heap copy of exactly the buffer's length, so a step past either end is
// caught by the address sanitizer; an empty buffer is passed as a null pointer.
template <typename Schedule>
int transform(int (*step)(std::uint8_t*, std::uint64_t, const Schedule*), byte_vector& buffer,
              const Schedule& ks) {
    if (buffer.empty()) return step(nullptr, 0, &ks);
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[buffer.size()]);
    std::memcpy(exact.get(), buffer.data(), buffer.size());
    const int result = step(exact.get(), buffer.size(), &ks);
    std::memcpy(buffer.data(), exact.get(), buffer.size());
    return result;
}

}  // namespace

FUZZ_TARGET(ostrel_transform) {
    fuzz_input in(data, size);
    const std::string key_text = in.text();
    const byte_vector original = in.rest();

    aes::enc_schedule enc{};
    aes::dec_schedule dec{};
    FUZZ_CHECK(prepare_schedules(key_text.c_str(), &enc, &dec) == 0);

    const bool too_short = !original.empty() && original.size() < 16;
    const int expected = too_short ? TRANSFORM_TOO_SHORT : TRANSFORM_OK;

    byte_vector buffer = original;
    FUZZ_CHECK(transform(encrypt_in_place, buffer, enc) == expected);
    FUZZ_CHECK(buffer == (too_short ? original : model_encrypt(original, enc)));
    FUZZ_CHECK(transform(decrypt_in_place, buffer, dec) == expected);
    FUZZ_CHECK(buffer == original);

    // Decrypting a plain buffer first is undone by encrypting it.
    FUZZ_CHECK(transform(decrypt_in_place, buffer, dec) == expected);
    FUZZ_CHECK(transform(encrypt_in_place, buffer, enc) == expected);
    FUZZ_CHECK(buffer == original);
    return 0;
}
