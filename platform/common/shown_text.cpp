// SPDX-License-Identifier: MIT
// The escaping behind shown_text: a UTF-8 decoder that accepts only shortest forms outside the
// surrogates, and C-style escapes for the rest.
#include "platform/shown_text.h"

#include <cstddef>
#include <cstdint>

#include "platform/file_stream.h"

namespace varnix_ostrel::platform {

namespace {

void append_octal(std::string& out, unsigned char byte) {
    out += '\\';
    out += static_cast<char>('0' + ((byte >> 6) & 7));
    out += static_cast<char>('0' + ((byte >> 3) & 7));
    out += static_cast<char>('0' + (byte & 7));
}

// The length of the well-formed UTF-8 sequence at `p` (of `left` bytes) and its code point, or 0.
std::size_t utf8_sequence(const unsigned char* p, std::size_t left, std::uint32_t& code) {
    const unsigned char lead = p[0];
    std::size_t len;
    std::uint32_t min;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2, min = 0x80, code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3, min = 0x800, code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4, min = 0x10000, code = lead & 0x07;
    } else {
        return 0;
    }
    if (left < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        code = (code << 6) | (p[i] & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

std::string escaped_text(const char* text) {
    std::string out;
    if (text == nullptr) return out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    std::size_t left = std::char_traits<char>::length(text);
    while (left > 0) {
        std::uint32_t code = 0;
        const std::size_t len = utf8_sequence(p, left, code);
        if (len == 0) {
            append_octal(out, *p);
            ++p;
            --left;
            continue;
        }
        if (code < 0x20 || code == 0x7F || (code >= 0x80 && code < 0xA0)) {
            switch (code) {
                case '\a':
                    out += "\\a";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\v':
                    out += "\\v";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                default:
                    for (std::size_t i = 0; i < len; ++i) append_octal(out, p[i]);
            }
        } else {
            out.append(reinterpret_cast<const char*>(p), len);
        }
        p += len;
        left -= len;
    }
    return out;
}

std::string shown_text(std::FILE* stream, const char* text) {
    if (text == nullptr) return std::string();
    return is_terminal(stream) ? escaped_text(text) : std::string(text);
}

}  // namespace varnix_ostrel::platform
