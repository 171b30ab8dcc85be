// SPDX-License-Identifier: MIT
// Byte buffers for the tests: the `bytes` type, hexadecimal text, random contents that a seed
// repeats, and whole files read and written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using bytes = std::vector<std::uint8_t>;

// Two digits a byte, the first one high; a lone last digit is dropped.
inline bytes from_hex(const std::string& hex) {
    bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The next `n` bytes of `rng`, one a draw, so a test can take several buffers from one generator.
inline bytes random_bytes(std::mt19937& rng, std::size_t n) {
    bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// `n` bytes of a generator started from `seed`: the same seed gives the same bytes.
inline bytes random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    return random_bytes(rng, n);
}

// The whole file; empty when it cannot be read.
inline bytes read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Creates the file, or replaces what it held, with `content`.
inline void write_file(const std::filesystem::path& p, const bytes& content) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(content.data()),
            static_cast<std::streamsize>(content.size()));
}
