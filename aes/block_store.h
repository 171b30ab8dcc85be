// SPDX-License-Identifier: MIT
// How the software paths write a finished block to the caller's output: one store of all 16 bytes
// a block, in the order of the blocks. The rule itself, and why ostrel needs it, is in aes.h.
#pragma once

#include <cstdint>

namespace varnix_ostrel::aes::detail {

// 16 bytes with no alignment, as one vector-typed access. Volatile, so the compiler writes each
// one as it stands: it may neither fold a loop of them into a copy of its own (it turned a loop of
// 16-byte memcpys into one copy of the whole group: the first and the last 8 bytes, then the
// middle) nor split one, nor move one past another.
typedef std::uint8_t block_vector __attribute__((vector_size(16), aligned(1)));
// Two blocks as one access, for the paths on 256-bit registers.
typedef std::uint8_t block_pair_vector __attribute__((vector_size(32), aligned(1)));

// How store_block writes on this processor: vector, one 16-byte store (x86-64, 64-bit Arm, and
// 32-bit x86 where the processor has SSE2); words, four 4-byte stores, where a 32-bit x86
// processor has no 16-byte store at all.
enum class block_store_kind { vector, words };

[[nodiscard]] block_store_kind block_store_in_use();

#if defined(__i386__) && !defined(__SSE2__)
// A 32-bit build that may not take SSE2 for granted: the vector store lives in a function compiled
// for SSE2 (block_store.cpp), called only where the processor has it.
void store_block_sse2(std::uint8_t* out, const std::uint8_t* block);
// Set from platform::detect_cpu_features() when the library's statics are initialised; before
// that (an AES call from another static initialiser) the word store is used.
extern const bool vector_block_store;
#endif

// The 16 bytes of `block` to out[0..15]; block and out need no alignment.
inline void store_block(std::uint8_t* out, const std::uint8_t* block) {
#if defined(__i386__) && !defined(__SSE2__)
    if (vector_block_store) {
        store_block_sse2(out, block);
        return;
    }
#endif
    *reinterpret_cast<volatile block_vector*>(out) = *reinterpret_cast<const block_vector*>(block);
}

}  // namespace varnix_ostrel::aes::detail
