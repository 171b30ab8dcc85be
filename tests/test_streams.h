// stdio streams for the stream-format tests: a temporary one holding given bytes and what a
// stream holds; on glibc also (through its custom streams) an output that refuses and an input
// that fails after a set number of bytes.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>  // fopencookie

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tests/temp_stream.h"
#include "tests/test_bytes.h"

// A temporary file holding `content`, positioned at its start.
inline std::FILE* input_with(const bytes& content) {
    std::FILE* f = open_temp_stream();
    EXPECT_NE(f, nullptr);
    if (!content.empty()) {
        EXPECT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    }
    std::rewind(f);
    return f;
}

// Everything written to `f`, a stream opened for update, from its start.
inline bytes contents_of(std::FILE* f) {
    EXPECT_EQ(std::fflush(f), 0);
    std::rewind(f);
    bytes out;
    std::uint8_t buf[4096];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + got);
    return out;
}

// Other C libraries (the Windows runtime among them) have no custom streams to fail on demand.
#if defined(__GLIBC__)

// Takes `limit` bytes, then refuses by taking none, and counts what is offered after that. A
// full sink takes 0 bytes rather than returning -1: glibc's unbuffered path misreads -1 as a
// count.
struct refusing_sink {
    std::size_t limit = 0;
    bytes accepted;
    bool refused = false;
    int offers_after_refusal = 0;
};

inline ssize_t sink_write(void* cookie, const char* buf, size_t size) {
    auto* sink = static_cast<refusing_sink*>(cookie);
    if (sink->refused) ++sink->offers_after_refusal;
    const std::size_t n = std::min(size, sink->limit - sink->accepted.size());
    sink->accepted.insert(sink->accepted.end(), buf, buf + n);
    if (n < size) sink->refused = true;
    return static_cast<ssize_t>(n);
}

// Unbuffered, each write of the procedure reaches the sink as it is made; buffered, a refusal
// may surface only when the stream is flushed.
inline std::FILE* open_sink(refusing_sink* sink, bool unbuffered = true) {
    cookie_io_functions_t io{};
    io.write = sink_write;
    std::FILE* f = fopencookie(sink, "wb", io);
    EXPECT_NE(f, nullptr);
    if (f != nullptr && unbuffered) std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

// Hands out the first `limit` bytes of `data` and then reports a read error; only a limit past
// the data gives a clean end of the input.
struct failing_source {
    bytes data;
    std::size_t limit = 0;
    std::size_t pos = 0;
};

inline ssize_t source_read(void* cookie, char* buf, size_t size) {
    auto* src = static_cast<failing_source*>(cookie);
    if (src->pos >= src->limit) return -1;
    const std::size_t n = std::min(size, std::min(src->limit, src->data.size()) - src->pos);
    if (n == 0) return 0;
    std::memcpy(buf, src->data.data() + src->pos, n);
    src->pos += n;
    return static_cast<ssize_t>(n);
}

inline std::FILE* open_source(failing_source* src) {
    cookie_io_functions_t io{};
    io.read = source_read;
    std::FILE* f = fopencookie(src, "rb", io);
    EXPECT_NE(f, nullptr);
    return f;
}

#endif  // __GLIBC__
