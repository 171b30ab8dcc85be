// SPDX-License-Identifier: MIT
// Memory-backed stdio streams for the stream targets: an input over a byte buffer (fmemopen), an
// output gathered in memory (open_memstream); the streams that fail after a set number of bytes,
// to reach the procedures' read- and write-failure paths, come from cookie_streams.h.
#pragma once

#include <stdio.h>  // fmemopen, open_memstream
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "tests/support/cookie_streams.h"

using byte_vector = std::vector<std::uint8_t>;

// An input stream over `data`, which must outlive it.
inline FILE* open_input(const byte_vector& data) {
    static std::uint8_t empty_buffer[1];
    void* buffer = data.empty() ? empty_buffer : const_cast<std::uint8_t*>(data.data());
    FILE* f = fmemopen(buffer, data.size(), "rb");
    FUZZ_CHECK(f != nullptr);
    return f;
}

// Collects whatever is written; `finish` closes the stream and hands the bytes over.
class memory_output {
  public:
    memory_output() : file_(open_memstream(&buffer_, &length_)) { FUZZ_CHECK(file_ != nullptr); }
    memory_output(const memory_output&) = delete;
    memory_output& operator=(const memory_output&) = delete;
    ~memory_output() {
        if (file_ != nullptr) std::fclose(file_);
        std::free(buffer_);
    }

    [[nodiscard]] FILE* file() const { return file_; }

    byte_vector finish() {
        FUZZ_CHECK(std::fclose(file_) == 0);
        file_ = nullptr;
        return byte_vector(buffer_, buffer_ + length_);
    }

  private:
    char* buffer_ = nullptr;
    std::size_t length_ = 0;
    FILE* file_;
};

// Lets a short input stand for a long one, to reach the procedures' chunk boundaries: with the
// top bit of `grow` set, `v` repeated (or a counting pattern, for an empty one) up to a length of
// up to a little over three 64 KiB chunks; otherwise `v` itself.
inline byte_vector grown(const byte_vector& v, std::uint32_t grow) {
    if (!(grow & 0x80000000u)) return v;
    const std::size_t length = (grow & 0x7FFFFFFFu) % (3 * 65536 + 100);
    byte_vector out(length);
    for (std::size_t i = 0; i < length; ++i) {
        out[i] = v.empty() ? static_cast<std::uint8_t>(i * 7) : v[i % v.size()];
    }
    return out;
}

inline bool starts_with(const byte_vector& whole, const byte_vector& part) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}
