// SPDX-License-Identifier: MIT
// The AES oracle that the other tests compare against (libcrypto, or on Windows the system's
// CNG behind the same calls), checked on published vectors before anything is judged by it.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "tests/support/crypto_oracle.h"
#include "tests/support/test_bytes.h"

namespace {

// Runs the input through in pieces of the given sizes (the rest in one last piece), so that
// blocks split across calls and the chaining value carried between calls are exercised.
bytes run(bool cbc, bool encrypt, const bytes& key, const bytes& iv, const bytes& in,
          const std::vector<int>& pieces) {
    const oracle_context ctx(cbc, encrypt, key, iv);
    bytes out(in.size() + 16);
    int total = 0;
    int offset = 0;
    std::vector<int> sizes = pieces;
    sizes.push_back(static_cast<int>(in.size()) - offset);
    for (int size : sizes) {
        if (offset + size > static_cast<int>(in.size()))
            size = static_cast<int>(in.size()) - offset;
        int n = 0;
        EXPECT_EQ(EVP_CipherUpdate(ctx.get(), out.data() + total, &n, in.data() + offset, size), 1);
        // Only whole blocks come out, never more than went in.
        EXPECT_EQ(n % 16, 0);
        EXPECT_LE(total + n, offset + size);
        total += n;
        offset += size;
    }
    int m = 0;
    EXPECT_EQ(EVP_CipherFinal_ex(ctx.get(), out.data() + total, &m), 1);
    out.resize(static_cast<std::size_t>(total + m));
    return out;
}

struct Vector {
    const char* source;
    bool cbc;
    const char* key;
    const char* iv;
    const char* plain;
    const char* cipher;
};

// clang-format off
const Vector vectors[] = {
    // FIPS-197, Appendix C.1 to C.3.
    {"FIPS-197 C.1", false, "000102030405060708090a0b0c0d0e0f", "",
     "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"FIPS-197 C.2", false, "000102030405060708090a0b0c0d0e0f1011121314151617", "",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"FIPS-197 C.3", false, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    // NIST SP 800-38A, F.2.1 and F.2.5 (CBC-AES128 and CBC-AES256), all four blocks.
    {"SP 800-38A F.2.1", true, "2b7e151628aed2a6abf7158809cf4f3c",
     "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
     "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"SP 800-38A F.2.5", true, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
     "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
};
// clang-format on

TEST(AesOracle, PublishedVectorsBothWaysInAnyPieces) {
    const std::vector<std::vector<int>> splits = {{}, {5}, {16, 1}, {7, 20, 3}, {0, 33}};
    for (const Vector& v : vectors) {
        const bytes key = from_hex(v.key);
        const bytes iv = from_hex(v.iv);
        const bytes plain = from_hex(v.plain);
        const bytes cipher = from_hex(v.cipher);
        for (const auto& split : splits) {
            SCOPED_TRACE(std::string(v.source) + ", " + std::to_string(split.size()) + " splits");
            EXPECT_EQ(run(v.cbc, true, key, iv, plain, split), cipher);
            EXPECT_EQ(run(v.cbc, false, key, iv, cipher, split), plain);
        }
    }
}

TEST(AesOracle, PartialLastBlockFailsAtTheEnd) {
    const bytes key(16, 0x11);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    const bytes in(20, 0x22);
    bytes out(48);
    int n = 0;
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), 20), 1);
    EXPECT_EQ(n, 16);
    int m = 0;
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n, &m), 0);
    EVP_CIPHER_CTX_free(ctx);
}

}  // namespace
