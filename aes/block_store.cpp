// SPDX-License-Identifier: MIT
// The choice of block store on this processor, and on 32-bit x86 the SSE2 store itself.
#include "aes/block_store.h"

#include "platform/cpu_features.h"

namespace varnix_ostrel::aes::detail {

#if defined(__i386__) && !defined(__SSE2__)
const bool vector_block_store = platform::detect_cpu_features().sse2;

// The same access as store_block's, in code that may use the SSE registers: one MOVUPS.
__attribute__((target("sse2"))) void store_block_sse2(std::uint8_t* out,
                                                      const std::uint8_t* block) {
    *reinterpret_cast<volatile block_vector*>(out) = *reinterpret_cast<const block_vector*>(block);
}

block_store_kind block_store_in_use() {
    return vector_block_store ? block_store_kind::vector : block_store_kind::words;
}
#elif defined(__x86_64__) || defined(__i386__) || defined(__aarch64__)
block_store_kind block_store_in_use() {
    return block_store_kind::vector;
}
#else
block_store_kind block_store_in_use() {
    return block_store_kind::words;
}
#endif

}  // namespace varnix_ostrel::aes::detail
