// SPDX-License-Identifier: MIT
// varnix's key text to key bytes: every character value against the C library's idea of a
// hexadecimal digit, and the result rules of count, length and bad digits together.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "varnix/key_text.h"
#include "varnix/stream.h"

namespace {

int digit_value(int c) {
    return c <= '9' ? c - '0' : std::toupper(c) - 'A' + 10;
}

// The masks classify by arithmetic; a slip at a range's edge or in the case fold (bit 5 also
// maps 0xE1-0xE6 onto 0xC1-0xC6, and '@'/'`' sit just below A/a) shows only for some values, so
// all 255 go through both halves of a byte.
TEST(VarnixKeyText, EveryCharacterValueInBothNibbles) {
    for (int c = 1; c < 256; ++c) {
        for (std::size_t at : {0u, 1u, 30u, 31u}) {
            SCOPED_TRACE(testing::Message() << "character " << c << " at " << at);
            std::string text(32, '0');
            text[at] = static_cast<char>(c);
            std::uint8_t key[32] = {};
            const int result = parse_key(text.data(), text.size(), key);
            if (!std::isxdigit(c)) {
                EXPECT_EQ(result, VARNIX_NOT_HEX);
                continue;
            }
            ASSERT_EQ(result, 16);
            const int shift = at % 2 == 0 ? 4 : 0;
            EXPECT_EQ(key[at / 2], digit_value(c) << shift);
        }
    }
}

TEST(VarnixKeyText, CountLengthAndBadDigitsTogether) {
    const std::string hex64 = "000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F";
    struct row {
        std::string text;
        int result;
        const char* what;
    };
    const row rows[] = {
        {hex64.substr(0, 32), 16, "32 digits: 128 bits"},
        {hex64.substr(0, 48), 24, "48 digits: 192 bits"},
        {hex64, 32, "64 digits: 256 bits"},
        {"", VARNIX_BAD_KEY_LENGTH, "empty"},
        {hex64.substr(0, 31), VARNIX_BAD_KEY_LENGTH, "31 digits"},
        {hex64.substr(0, 33), VARNIX_BAD_KEY_LENGTH, "33 digits, an odd count"},
        {hex64.substr(0, 40), VARNIX_BAD_KEY_LENGTH, "40 digits"},
        {hex64.substr(0, 63), VARNIX_BAD_KEY_LENGTH, "63 digits"},
        {hex64 + "0", VARNIX_KEY_TOO_LONG, "65 digits"},
        {hex64 + "z", VARNIX_KEY_TOO_LONG, "the 65th character is never examined"},
        {"0x" + hex64.substr(0, 30), VARNIX_NOT_HEX, "a prefix"},
        {hex64.substr(0, 32) + "g", VARNIX_NOT_HEX, "a bad odd last digit wins over the count"},
        {"z" + hex64.substr(0, 20), VARNIX_NOT_HEX, "a bad digit wins over a short length"},
        {hex64.substr(0, 63) + "z" + hex64, VARNIX_NOT_HEX, "a bad 64th wins over too long"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::uint8_t key[32] = {};
        EXPECT_EQ(parse_key(r.text.data(), r.text.size(), key), r.result);
    }
}

TEST(VarnixKeyText, BytesKeepTheOrderOfTheText) {
    const std::string text = "00112233445566778899aAbBcCdDeEfF0123456789abcdefFEDCBA9876543210";
    std::uint8_t key[32] = {};
    ASSERT_EQ(parse_key(text.data(), text.size(), key), 32);
    const std::uint8_t want[32] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA,
                                   0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB,
                                   0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    EXPECT_EQ(std::memcmp(key, want, sizeof want), 0);
}

}  // namespace
