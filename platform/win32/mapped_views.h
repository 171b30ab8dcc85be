// SPDX-License-Identifier: MIT
// Win32 only, inside the platform layer: the address ranges of the file views that map_part has
// mapped and unmap_part not yet released, so that the fault guard can tell a fault on a view's
// page (an I/O failure: under wine a full disk raises an access violation there) from a fault
// anywhere else (a bug, left to the system).
#pragma once

#include <cstddef>

#include "platform/platform_namespace.h"

namespace varnix_ostrel::platform {

// Records a view of `bytes` bytes from `base`. Lock-free; a view that finds no free entry (more
// than a few hundred at once) is simply not recorded, and a fault on it stays the system's.
void note_mapped_view(const void* base, std::size_t bytes);
// Forgets the view recorded at `base`; nothing when there is none.
void forget_mapped_view(const void* base);
// Whether `address` lies inside a recorded view. Lock-free, safe inside an exception handler.
[[nodiscard]] bool inside_mapped_view(const void* address);

}  // namespace varnix_ostrel::platform
