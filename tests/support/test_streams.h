// SPDX-License-Identifier: MIT
// stdio streams for the stream-format tests: a temporary one holding given bytes and what a
// stream holds; on glibc also the failing streams of cookie_streams.h, opened under a check.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tests/support/cookie_streams.h"
#include "tests/support/temp_stream.h"
#include "tests/support/test_bytes.h"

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

#if defined(__GLIBC__)

inline std::FILE* open_sink(refusing_sink* sink, bool unbuffered = true) {
    std::FILE* f = open_refusing_sink(sink, unbuffered);
    EXPECT_NE(f, nullptr);
    return f;
}

inline std::FILE* open_source(failing_source* src) {
    std::FILE* f = open_failing_source(src);
    EXPECT_NE(f, nullptr);
    return f;
}

#endif  // __GLIBC__
