// SPDX-License-Identifier: MIT
// Hexadecimal key digits by arithmetic on masks: a character's value never picks a branch or an
// index, so neither the key nor where a bad digit sits shows in timing or in the cache.
#include "varnix/key_text.h"

#include "varnix/stream.h"

namespace {

constexpr std::size_t max_key_digits = 64;

// All ones when a < b, else zero; for a and b below 2^31, where a - b is negative exactly when
// its top bit is set.
constexpr std::uint32_t mask_below(std::uint32_t a, std::uint32_t b) {
    return 0u - ((a - b) >> 31);
}

// The value of the hexadecimal digit c, either case; `bad` gathers all ones for anything else.
std::uint32_t hex_digit(unsigned char c, std::uint32_t& bad) {
    const std::uint32_t x = c;
    const std::uint32_t is_digit = mask_below(x, '9' + 1) & ~mask_below(x, '0');
    // Clearing bit 5 folds a-f onto A-F; no other character lands on A-F.
    const std::uint32_t upper = x & ~0x20u;
    const std::uint32_t is_letter = mask_below(upper, 'F' + 1) & ~mask_below(upper, 'A');
    bad |= ~(is_digit | is_letter);
    return ((x - '0') & is_digit) | ((upper - 'A' + 10) & is_letter);
}

}  // namespace

int parse_key(const char* text, std::size_t length, std::uint8_t key[32]) {
    const std::size_t digits = length < max_key_digits ? length : max_key_digits;
    std::uint32_t bad = 0;
    std::size_t i = 0;
    for (; i + 1 < digits; i += 2) {
        const std::uint32_t high = hex_digit(static_cast<unsigned char>(text[i]), bad);
        const std::uint32_t low = hex_digit(static_cast<unsigned char>(text[i + 1]), bad);
        key[i / 2] = static_cast<std::uint8_t>((high << 4) | low);
    }
    // An odd last digit makes no byte but must still be a digit.
    if (i < digits) (void)hex_digit(static_cast<unsigned char>(text[i]), bad);

    int by_length;
    if (length > max_key_digits) {
        by_length = VARNIX_KEY_TOO_LONG;
    } else if (length < 32 || length % 16 != 0) {
        by_length = VARNIX_BAD_KEY_LENGTH;
    } else {
        by_length = static_cast<int>(length / 2);
    }
    // A bad digit wins over the length; chosen by mask, so the one branch on the verdict is the
    // caller's.
    const auto r = static_cast<std::uint32_t>(by_length);
    const auto not_hex = static_cast<std::uint32_t>(VARNIX_NOT_HEX);
    return static_cast<int>(r ^ ((r ^ not_hex) & bad));
}
