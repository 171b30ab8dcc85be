// SPDX-License-Identifier: MIT
// Streams that fail on demand, through glibc's custom streams (fopencookie): an output that
// refuses after a set number of bytes and an input that reports a read error after one. Shared by
// the tests and the fuzz targets, so it reports a failed open as a null stream and checks nothing.
#pragma once

#if defined(__GLIBC__)  // other C libraries, the Windows runtime among them, have no such streams

#include <stdio.h>  // fopencookie
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

// Takes `limit` bytes, then refuses by taking none, and counts what is offered after that. A
// full sink takes 0 bytes rather than returning -1: glibc's unbuffered path misreads -1 as a
// count. A refusal says why as a full disk does, with ENOSPC.
struct refusing_sink {
    std::size_t limit = 0;
    std::vector<std::uint8_t> accepted;
    bool refused = false;
    int offers_after_refusal = 0;
};

inline ssize_t refusing_sink_write(void* cookie, const char* buf, size_t size) {
    auto* sink = static_cast<refusing_sink*>(cookie);
    if (sink->refused) ++sink->offers_after_refusal;
    const std::size_t n = std::min(size, sink->limit - sink->accepted.size());
    sink->accepted.insert(sink->accepted.end(), buf, buf + n);
    if (n < size) {
        sink->refused = true;
        errno = ENOSPC;
    }
    return static_cast<ssize_t>(n);
}

// Unbuffered, each write of the procedure reaches the sink as it is made; buffered, a refusal
// may surface only when the stream is flushed. Null when the stream cannot be made.
inline std::FILE* open_refusing_sink(refusing_sink* sink, bool unbuffered = true) {
    cookie_io_functions_t io{};
    io.write = refusing_sink_write;
    std::FILE* f = fopencookie(sink, "wb", io);
    if (f != nullptr && unbuffered) std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

// Hands out the first `limit` bytes of `*data`, which must outlive the stream, and then reports a
// read error, EIO, as a failing disk does; only a limit past the data gives a clean end of the
// input.
struct failing_source {
    const std::vector<std::uint8_t>* data = nullptr;
    std::size_t limit = 0;
    std::size_t pos = 0;
};

inline ssize_t failing_source_read(void* cookie, char* buf, size_t size) {
    auto* src = static_cast<failing_source*>(cookie);
    if (src->pos >= src->limit) {
        errno = EIO;
        return -1;
    }
    const std::size_t end = std::min(src->limit, src->data->size());
    const std::size_t n = std::min(size, end - src->pos);
    if (n == 0) return 0;
    std::memcpy(buf, src->data->data() + src->pos, n);
    src->pos += n;
    return static_cast<ssize_t>(n);
}

// Null when the stream cannot be made.
inline std::FILE* open_failing_source(failing_source* src) {
    cookie_io_functions_t io{};
    io.read = failing_source_read;
    return fopencookie(src, "rb", io);
}

#endif  // __GLIBC__
