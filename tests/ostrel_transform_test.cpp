// SPDX-License-Identifier: MIT
// Ostrel's key preparation and in-place transform, checked against libcrypto's AES-256-ECB and a
// ciphertext-stealing model built on it, on every AES implementation path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ostrel/transform.h"
#include "tests/support/aes_path_util.h"
#include "tests/support/ostrel_oracle.h"
#include "tests/support/test_bytes.h"

namespace {

bytes pattern(std::size_t n, std::uint8_t seed) {
    bytes b(n);
    std::uint32_t s = 0x9e3779b9u * (seed + 1u);
    for (auto& v : b) {
        s = s * 1664525u + 1013904223u;
        v = static_cast<std::uint8_t>(s >> 24);
    }
    return b;
}

struct schedules {
    aes::enc_schedule enc{};
    aes::dec_schedule dec{};
};

schedules schedules_for(const char* key_text) {
    schedules s;
    EXPECT_EQ(prepare_schedules(key_text, &s.enc, &s.dec), 0);
    return s;
}

// The data sits at an odd offset between guard bytes, so a transform that touches anything
// outside its length, or needs alignment, shows.
class GuardedBuffer {
  public:
    explicit GuardedBuffer(const bytes& data) : store_(guard + data.size() + guard, 0xa5) {
        std::copy(data.begin(), data.end(), store_.begin() + guard);
        size_ = data.size();
    }
    std::uint8_t* data() { return store_.data() + guard; }
    std::uint64_t size() const { return size_; }
    bytes contents() const { return bytes(store_.begin() + guard, store_.begin() + guard + size_); }
    bool guards_intact() const {
        for (std::size_t i = 0; i < guard; ++i) {
            if (store_[i] != 0xa5 || store_[guard + size_ + i] != 0xa5) return false;
        }
        return true;
    }

  private:
    static constexpr std::size_t guard = 23;
    bytes store_;
    std::size_t size_;
};

TEST(PrepareKey, TakesTheFirst32BytesAndFillsWithZeros) {
    struct row {
        std::string text;
        const char* what;
    };
    const row rows[] = {
        {"", "empty text: 32 zero bytes"},
        {"abc", "short text: zero fill"},
        {std::string(32, 'K'), "exactly 32"},
        {std::string(32, 'K') + "overflow", "longer: cut after 32"},
        {"\xff\x80\x01 bytes as given", "no character conversion"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The fill must overwrite what was there, and a long text must stop at 32 bytes.
        struct {
            std::uint8_t key[ostrel_key_len];
            std::uint8_t after[16];
        } out;
        const key32 want = padded_key(r.text);
        std::memset(&out, 0xee, sizeof out);
        prepare_key(r.text.c_str(), out.key);
        EXPECT_EQ(0, std::memcmp(out.key, want.data(), want.size()));
        EXPECT_EQ(bytes(out.after, out.after + 16), bytes(16, 0xee));
        // The form with a length, given no terminator to stop at: the byte after the text is
        // not a zero, so a copy that ran on would show it.
        std::string unterminated = r.text + "X";
        std::memset(&out, 0xee, sizeof out);
        prepare_key(unterminated.data(), r.text.size(), out.key);
        EXPECT_EQ(0, std::memcmp(out.key, want.data(), want.size()));
        EXPECT_EQ(bytes(out.after, out.after + 16), bytes(16, 0xee));
    }
}

class TransformWholeBlocks : public OnAesPath {};

// Whole blocks: each one is AES-256 of itself under the padded key, and decryption restores.
TEST_P(TransformWholeBlocks, MatchesLibcryptoEcbAndRoundTrips) {
    const std::string texts[] = {"", "secret", std::string(32, 'Z'),
                                 "0123456789abcdef0123456789ABCDEF!", "\xc3\xa9t\xc3\xa9"};
    // Counts around the widths the AES paths work in (2, 8 and 16 blocks), and past several groups.
    const std::size_t sizes[] = {16, 32, 16 * 7, 16 * 8, 16 * 9, 16 * 16, 16 * 17, 16 * 37};
    for (const std::string& text : texts) {
        const schedules s = schedules_for(text.c_str());
        for (std::size_t n : sizes) {
            SCOPED_TRACE("key \"" + text + "\", " + std::to_string(n) + " bytes");
            const bytes plain = pattern(n, static_cast<std::uint8_t>(n));
            GuardedBuffer buf(plain);
            ASSERT_EQ(encrypt_in_place(buf.data(), buf.size(), &s.enc), TRANSFORM_OK);
            EXPECT_EQ(buf.contents(), oracle_ecb_encrypt(padded_key(text), plain));
            ASSERT_EQ(decrypt_in_place(buf.data(), buf.size(), &s.dec), TRANSFORM_OK);
            EXPECT_EQ(buf.contents(), plain);
            EXPECT_TRUE(buf.guards_intact());
        }
    }
}

// The other order: decrypting a plain buffer first, then encrypting, gives it back.
TEST_P(TransformWholeBlocks, DecryptThenEncryptRestores) {
    const schedules s = schedules_for("other way round");
    const bytes plain = pattern(16 * 5, 9);
    GuardedBuffer buf(plain);
    ASSERT_EQ(decrypt_in_place(buf.data(), buf.size(), &s.dec), TRANSFORM_OK);
    EXPECT_NE(buf.contents(), plain);
    ASSERT_EQ(encrypt_in_place(buf.data(), buf.size(), &s.enc), TRANSFORM_OK);
    EXPECT_EQ(buf.contents(), plain);
}

TEST_P(TransformWholeBlocks, EqualBlocksStayEqual) {
    bytes plain = pattern(16 * 20, 3);
    const bytes block = pattern(16, 77);
    for (std::size_t at : {0u, 5u, 19u})
        std::copy(block.begin(), block.end(), plain.begin() + 16 * at);
    const schedules s = schedules_for("ecb");
    ASSERT_EQ(encrypt_in_place(plain.data(), plain.size(), &s.enc), TRANSFORM_OK);
    const bytes first(plain.begin(), plain.begin() + 16);
    EXPECT_EQ(bytes(plain.begin() + 16 * 5, plain.begin() + 16 * 6), first);
    EXPECT_EQ(bytes(plain.begin() + 16 * 19, plain.end()), first);
    EXPECT_NE(bytes(plain.begin() + 16, plain.begin() + 32), first);
}

class TransformKeys : public OnAesPath {};

// Key texts that give the same 32 bytes give the same file, and different 32 bytes differ.
TEST_P(TransformKeys, OnlyTheFirst32BytesCount) {
    const bytes plain = pattern(64, 1);
    auto encrypted = [&](const std::string& text) {
        bytes b = plain;
        const schedules s = schedules_for(text.c_str());
        EXPECT_EQ(encrypt_in_place(b.data(), b.size(), &s.enc), TRANSFORM_OK);
        return b;
    };
    const std::string base(32, 'q');
    EXPECT_EQ(encrypted(base + "x"), encrypted(base + "yz"));
    EXPECT_EQ(encrypted(base + "x"), encrypted(base));
    EXPECT_NE(encrypted(base), encrypted(std::string(31, 'q') + "r"));
    // A short text is the text with zero bytes after it; the empty text is the all-zero key.
    EXPECT_EQ(encrypted("short"), oracle_ecb_encrypt(padded_key("short"), plain));
    EXPECT_EQ(encrypted(""), oracle_ecb_encrypt(key32{}, plain));
    EXPECT_NE(encrypted(""), encrypted("short"));
}

class TransformTail : public OnAesPath {};

// Tails of every length after one and two whole blocks, and after runs that end inside or at the
// edge of a bulk group: the stolen layout, and the way back.
TEST_P(TransformTail, StealingMatchesTheModelAndRoundTrips) {
    const std::string text = "tail key";
    const schedules s = schedules_for(text.c_str());
    std::vector<std::size_t> lengths;
    for (std::size_t n = 17; n < 48; ++n)
        if (n % 16 != 0) lengths.push_back(n);
    for (std::size_t n : {16 * 9 + 1, 16 * 17 + 15, 16 * 18 + 8, 16 * 33 + 3}) lengths.push_back(n);
    for (std::size_t n : lengths) {
        SCOPED_TRACE(std::to_string(n) + " bytes");
        const bytes plain = pattern(n, static_cast<std::uint8_t>(n));
        GuardedBuffer buf(plain);
        ASSERT_EQ(encrypt_in_place(buf.data(), buf.size(), &s.enc), TRANSFORM_OK);
        EXPECT_EQ(buf.contents(), oracle_stealing_encrypt(padded_key(text), plain));
        EXPECT_TRUE(buf.guards_intact());
        ASSERT_EQ(decrypt_in_place(buf.data(), buf.size(), &s.dec), TRANSFORM_OK);
        EXPECT_EQ(buf.contents(), plain);
        EXPECT_TRUE(buf.guards_intact());
    }
}

// Decryption of a plain buffer with a tail is undone by encryption too: the rule is a
// permutation either way round, as a wrong direction followed by the right one needs.
TEST_P(TransformTail, DecryptThenEncryptRestores) {
    const schedules s = schedules_for("tail key");
    for (std::size_t n : {17u, 31u, 33u, 47u}) {
        SCOPED_TRACE(std::to_string(n) + " bytes");
        const bytes plain = pattern(n, 5);
        bytes b = plain;
        ASSERT_EQ(decrypt_in_place(b.data(), b.size(), &s.dec), TRANSFORM_OK);
        EXPECT_NE(b, plain);
        ASSERT_EQ(encrypt_in_place(b.data(), b.size(), &s.enc), TRANSFORM_OK);
        EXPECT_EQ(b, plain);
    }
}

class TransformShort : public OnAesPath {};

// 1 to 15 bytes have no reversible in-place form: refused in both directions, untouched.
TEST_P(TransformShort, BuffersUnderOneBlockAreRefusedUntouched) {
    const schedules s = schedules_for("short");
    for (std::size_t n = 1; n < 16; ++n) {
        SCOPED_TRACE(std::to_string(n) + " bytes");
        const bytes plain = pattern(n, 2);
        GuardedBuffer buf(plain);
        EXPECT_EQ(encrypt_in_place(buf.data(), buf.size(), &s.enc), TRANSFORM_TOO_SHORT);
        EXPECT_EQ(decrypt_in_place(buf.data(), buf.size(), &s.dec), TRANSFORM_TOO_SHORT);
        EXPECT_EQ(buf.contents(), plain);
        EXPECT_TRUE(buf.guards_intact());
    }
    // Length 0 has nothing to touch: no pointer arithmetic before the start.
    EXPECT_EQ(encrypt_in_place(nullptr, 0, &s.enc), TRANSFORM_OK);
    EXPECT_EQ(decrypt_in_place(nullptr, 0, &s.dec), TRANSFORM_OK);
}

class TransformSchedule : public OnAesPath {};

// A schedule that was never built must not be reported as success, and leaves the data as it was.
TEST_P(TransformSchedule, UnbuiltScheduleIsRefusedUntouched) {
    const aes::enc_schedule enc{};
    const aes::dec_schedule dec{};
    for (std::size_t n : {16u, 20u, 64u, 70u}) {
        SCOPED_TRACE(std::to_string(n) + " bytes");
        const bytes plain = pattern(n, 4);
        bytes b = plain;
        EXPECT_EQ(encrypt_in_place(b.data(), b.size(), &enc), TRANSFORM_BAD_SCHEDULE);
        EXPECT_EQ(decrypt_in_place(b.data(), b.size(), &dec), TRANSFORM_BAD_SCHEDULE);
        EXPECT_EQ(b, plain);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, TransformWholeBlocks, ::testing::ValuesIn(available_aes_paths()),
                         aes_path_param_name);
INSTANTIATE_TEST_SUITE_P(Paths, TransformKeys, ::testing::ValuesIn(available_aes_paths()),
                         aes_path_param_name);
INSTANTIATE_TEST_SUITE_P(Paths, TransformTail, ::testing::ValuesIn(available_aes_paths()),
                         aes_path_param_name);
INSTANTIATE_TEST_SUITE_P(Paths, TransformShort, ::testing::ValuesIn(available_aes_paths()),
                         aes_path_param_name);
INSTANTIATE_TEST_SUITE_P(Paths, TransformSchedule, ::testing::ValuesIn(available_aes_paths()),
                         aes_path_param_name);

}  // namespace
