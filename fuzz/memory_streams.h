// Memory-backed stdio streams for the stream targets: an input over a byte buffer (fmemopen), an
// output gathered in memory (open_memstream), and streams that fail after a set number of bytes
// (fopencookie), to reach the procedures' read- and write-failure paths.
#pragma once

#include <stdio.h>  // fmemopen, open_memstream, fopencookie
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_target.h"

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

// Takes `limit` bytes, then refuses by taking none (glibc's unbuffered path reads -1 as a count),
// and counts every write offered after the first refusal.
struct refusing_sink {
    std::size_t limit = 0;
    byte_vector accepted;
    bool refused = false;
    int writes_after_refusal = 0;
};

inline ssize_t refusing_sink_write(void* cookie, const char* buf, size_t size) {
    auto* sink = static_cast<refusing_sink*>(cookie);
    if (sink->refused) ++sink->writes_after_refusal;
    const std::size_t n = std::min(size, sink->limit - sink->accepted.size());
    sink->accepted.insert(sink->accepted.end(), buf, buf + n);
    if (n < size) sink->refused = true;
    return static_cast<ssize_t>(n);
}

// Unbuffered, so each write of the procedure reaches the sink as it is made.
inline FILE* open_refusing_sink(refusing_sink* sink) {
    cookie_io_functions_t io{};
    io.write = refusing_sink_write;
    FILE* f = fopencookie(sink, "wb", io);
    FUZZ_CHECK(f != nullptr);
    std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

// Hands out the first `limit` bytes of `data`, then reports a read error; only a limit beyond
// the data gives a clean end of the input.
struct failing_source {
    const byte_vector* data = nullptr;
    std::size_t limit = 0;
    std::size_t pos = 0;
};

inline ssize_t failing_source_read(void* cookie, char* buf, size_t size) {
    auto* src = static_cast<failing_source*>(cookie);
    if (src->pos >= src->limit) return -1;
    const std::size_t end = std::min(src->limit, src->data->size());
    const std::size_t n = std::min(size, end - src->pos);
    if (n == 0) return 0;
    std::memcpy(buf, src->data->data() + src->pos, n);
    src->pos += n;
    return static_cast<ssize_t>(n);
}

inline FILE* open_failing_source(failing_source* src) {
    cookie_io_functions_t io{};
    io.read = failing_source_read;
    FILE* f = fopencookie(src, "rb", io);
    FUZZ_CHECK(f != nullptr);
    return f;
}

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
