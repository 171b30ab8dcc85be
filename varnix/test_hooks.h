// SPDX-License-Identifier: MIT
// Every control that varnix's tests and fuzzers hold over its code, in one object. The product
// never changes it: at its defaults the code behaves as it does without tests.
#pragma once

#include <cstddef>

#include "varnix/stream.h"

// The stream's chunk size (a multiple of 16, from 32 to stream_chunk_bytes), so that small
// inputs reach every chunk and ring boundary; and unless it is overlap_by_size, how many whole
// chunks go by one after the other before the threads start, whatever the input's size and kind
// (0: from the first whole chunk on).
inline constexpr std::size_t overlap_by_size = static_cast<std::size_t>(-1);
struct stream_seam {
    std::size_t chunk_bytes = stream_chunk_bytes;
    std::size_t overlap_after_chunks = overlap_by_size;
};

struct varnix_test_hook_set {
    stream_seam stream;
};

extern varnix_test_hook_set varnix_test_hooks;
