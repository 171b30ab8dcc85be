// SPDX-License-Identifier: MIT
// libcrypto's raw AES as the tests' oracle, sharing no code with ours (on Windows without
// libcrypto, the system's CNG behind the same calls; tests/aes_oracle_test.cpp checks it first).
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstddef>

#include "tests/support/test_bytes.h"

// AES-128 or AES-192 for a key of 16 or 24 bytes, AES-256 for any other; ECB or CBC.
inline const EVP_CIPHER* oracle_cipher(std::size_t key_len, bool cbc) {
    if (key_len == 16) return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    if (key_len == 24) return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
    return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
}

// A libcrypto context set up for ECB, or CBC chained from `iv` (which ECB ignores), without
// padding; freed with the object.
class oracle_context {
  public:
    oracle_context(bool cbc, bool encrypt, const bytes& key, const bytes& iv)
        : ctx_(EVP_CIPHER_CTX_new()) {
        EXPECT_EQ(EVP_CipherInit_ex(ctx_, oracle_cipher(key.size(), cbc), nullptr, key.data(),
                                    cbc ? iv.data() : nullptr, encrypt ? 1 : 0),
                  1);
        EXPECT_EQ(EVP_CIPHER_CTX_set_padding(ctx_, 0), 1);
    }
    ~oracle_context() { EVP_CIPHER_CTX_free(ctx_); }
    oracle_context(const oracle_context&) = delete;
    oracle_context& operator=(const oracle_context&) = delete;

    [[nodiscard]] EVP_CIPHER_CTX* get() const { return ctx_; }

  private:
    EVP_CIPHER_CTX* ctx_;
};

// A whole number of blocks through one context in one call: as many bytes come out as went in.
inline bytes oracle_aes(bool cbc, bool encrypt, const bytes& key, const bytes& iv,
                        const bytes& in) {
    EXPECT_EQ(in.size() % 16, 0u) << "the oracle takes whole blocks";
    const oracle_context ctx(cbc, encrypt, key, iv);
    bytes out(in.size() + 16);
    int n = 0;
    int m = 0;
    if (!in.empty()) {
        EXPECT_EQ(
            EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
    }
    EXPECT_EQ(EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m), 1);
    out.resize(static_cast<std::size_t>(n + m));
    EXPECT_EQ(out.size(), in.size());
    return out;
}
