// A whole file mapped writable in place, taken and released one step at a time, so a caller can
// tell which step failed: open, mapping, view; then unmap, close the mapping, close the file.
#pragma once

#include <cstdint>

#include "platform/platform_namespace.h"

namespace varnix_ostrel::platform {

// The handles are opaque to callers: set and cleared only by the functions below. Start from a
// default-constructed record. Each function refuses (returns false, changes nothing) when the
// step before it has not succeeded or its own step is already done.
//
// POSIX: `file` is the descriptor; there is no mapping object of its own, so `mapping` only
// records that the mapping step succeeded. Windows: `file` and `mapping` hold the HANDLEs.
struct mapped_file {
    std::intptr_t file = -1;       // -1 when no file is open
    std::intptr_t mapping = 0;     // 0 when there is no mapping
    std::uint8_t* view = nullptr;  // the whole file, writable; null when not mapped
    std::uint64_t length = 0;      // bytes mapped, fixed when the mapping is created
};

// Opens an existing regular file for reading and writing, shared with nobody: never creates one,
// refuses directories and other non-regular files, and refuses a file that is already held by
// another open_exclusive (in this process or any other) until that one is closed. The name is
// used as given, whatever its length.
//
// POSIX: the exclusion is advisory, a flock lock and a whole-file record lock (fcntl), so it binds
// only programs that also lock, either way. Windows: the name is UTF-8 and is opened through the
// wide call, long names in their \\?\ form.
[[nodiscard]] bool open_exclusive(const char* path, mapped_file& mf);

// Prepares a read-write mapping of the whole file at its present length. An empty file fails
// here: there is nothing to map.
[[nodiscard]] bool create_mapping(mapped_file& mf);

// Maps the whole file writable and shared, so that changes through `view` reach the file. A file
// that does not fit into the address space as one view fails here.
[[nodiscard]] bool map_view(mapped_file& mf);

// The length of the file as mapped, 64-bit; 0 before create_mapping.
[[nodiscard]] std::uint64_t file_length(const mapped_file& mf);

// Releases the view; the system writes the changed pages back to the file in its own time (no
// flush is forced). On failure the view stays recorded, and the caller reports it.
[[nodiscard]] bool unmap_view(mapped_file& mf);

// Closes the mapping object; refused while the view is still mapped.
[[nodiscard]] bool close_mapping(mapped_file& mf);

// Closes the file, which also ends the exclusion; refused while the mapping is still open. The
// record is cleared even when the system reports an error on close.
[[nodiscard]] bool close_file(mapped_file& mf);

}  // namespace varnix_ostrel::platform
