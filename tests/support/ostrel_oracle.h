// SPDX-License-Identifier: MIT
// Ostrel's transform written out on the AES oracle: the key bytes a key text gives, AES-256-ECB
// over the whole blocks, and the ciphertext stealing of a tail.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "tests/support/crypto_oracle.h"
#include "tests/support/test_bytes.h"

using key32 = std::array<std::uint8_t, 32>;

// The key bytes as the test itself forms them from a text: its first 32 bytes, zero-filled.
inline key32 padded_key(const std::string& text) {
    key32 k{};
    std::memcpy(k.data(), text.data(), std::min(text.size(), k.size()));
    return k;
}

// AES-256-ECB without padding, on whole blocks, in either direction.
inline bytes oracle_ecb_encrypt(const key32& key, const bytes& in) {
    return oracle_aes(false, true, bytes(key.begin(), key.end()), {}, in);
}

inline bytes oracle_ecb_decrypt(const key32& key, const bytes& in) {
    return oracle_aes(false, false, bytes(key.begin(), key.end()), {}, in);
}

// The tail rule for 16 bytes or more: ECB up to the last whole block P_n, then X = E(P_n),
// tail = X[0..r-1], P_n's place = E(P_t || X[r..15]).
inline bytes oracle_stealing_encrypt(const key32& key, const bytes& plain) {
    const std::size_t r = plain.size() % 16;
    const std::size_t whole = plain.size() - r;
    bytes out = oracle_ecb_encrypt(key, bytes(plain.begin(), plain.begin() + whole));
    if (r == 0) return out;
    const std::size_t last = whole - 16;
    const bytes x(out.begin() + last, out.end());
    bytes y(plain.begin() + whole, plain.end());
    y.insert(y.end(), x.begin() + r, x.end());
    const bytes ey = oracle_ecb_encrypt(key, y);
    std::copy(ey.begin(), ey.end(), out.begin() + last);
    out.insert(out.end(), x.begin(), x.begin() + r);
    return out;
}
