// SPDX-License-Identifier: MIT
// Zeroing of secrets (key bytes, key schedules) in a way the optimiser may not remove as a
// dead store, shared by both tools.
#pragma once

#include <cstddef>
#include <string>

#include "platform/platform_namespace.h"

namespace varnix_ostrel::platform {

// Sets n bytes at p to zero. p may be null only when n is 0.
void secure_wipe(void* p, std::size_t n);

// The most wipe_stack_below clears.
inline constexpr std::size_t max_stack_wipe = 4096;

// Zeroes the n bytes of stack right below the caller's frame (at most max_stack_wipe), where the
// functions it has just returned from kept their locals and the compiler's spills. For callers of
// code that holds key material in registers the compiler was free to spill; a wipe of named
// buffers cannot reach those copies. The stack grows down on every target we build for.
void wipe_stack_below(std::size_t n);

// The same for the stack a guarded call was left from by a fault (platform/fault_guard.h): the
// call's own frames, and the frame the system wrote below them for the fault (all registers,
// vector registers holding key material among them). Called where the guard lands.
inline constexpr std::size_t fault_stack_wipe = 32 * 1024;
void wipe_stack_after_fault();

// Appends c to a string that holds a secret. When the string must grow, it grows by hand so the
// outgrown storage is wiped before it is freed.
void push_back_wiping(std::string& s, char c);

}  // namespace varnix_ostrel::platform
