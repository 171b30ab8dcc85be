// SPDX-License-Identifier: MIT
// Reads a fuzz input front to back as small typed fields; a field past the end reads as zero
// bytes, so every input, however short, decodes to something.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class fuzz_input {
  public:
    fuzz_input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    [[nodiscard]] bool empty() const { return pos_ >= size_; }
    [[nodiscard]] std::size_t remaining() const { return empty() ? 0 : size_ - pos_; }

    std::uint8_t byte() { return empty() ? 0 : data_[pos_++]; }

    std::uint16_t u16() {
        const std::uint16_t low = byte();
        return static_cast<std::uint16_t>(low | (byte() << 8));
    }

    std::uint32_t u32() {
        const std::uint32_t low = u16();
        return low | (static_cast<std::uint32_t>(u16()) << 16);
    }

    // Exactly n bytes, zero-filled past the end of the input.
    std::vector<std::uint8_t> bytes(std::size_t n) {
        std::vector<std::uint8_t> out(n, 0);
        for (std::size_t i = 0; i < n && !empty(); ++i) out[i] = data_[pos_++];
        return out;
    }

    // Everything not read yet.
    std::vector<std::uint8_t> rest() { return bytes(remaining()); }

    // The text up to the next NUL byte (which is consumed) or the end of the input.
    std::string text() {
        std::string out;
        while (!empty()) {
            const char c = static_cast<char>(data_[pos_++]);
            if (c == '\0') break;
            out.push_back(c);
        }
        return out;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};
