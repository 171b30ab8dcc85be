// SPDX-License-Identifier: MIT
// varnix's key argument: hexadecimal digits to key bytes, in a time that depends on the text's
// length alone.
#pragma once

#include <cstddef>
#include <cstdint>

// Turns the `length` characters at `text` (no terminator needed) into key bytes: two digits a
// byte, the first in the high nibble, the bytes in the order of the text. Returns the key length
// in bytes (16, 24 or 32), or VARNIX_NOT_HEX when one of the first 64 characters is not a
// hexadecimal digit of either case, else VARNIX_KEY_TOO_LONG beyond 64 characters, else
// VARNIX_BAD_KEY_LENGTH for any count but 32, 48 or 64. Characters after the 64th are never read.
//
// No branch and no memory address depends on a character's value: only `length` steers the
// work, and the result code is selected by mask, so even a bad key tells only its verdict. Key
// bytes 0 .. min(length, 64) / 2 - 1 are written whatever the result.
[[nodiscard]] int parse_key(const char* text, std::size_t length, std::uint8_t key[32]);
