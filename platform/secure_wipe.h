// Zeroing of secrets (key bytes, key schedules) in a way the optimiser may not remove as a
// dead store, shared by both tools.
#pragma once

#include <cstddef>

// Sets n bytes at p to zero. p may be null only when n is 0.
void secure_wipe(void* p, std::size_t n);
