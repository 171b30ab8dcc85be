// SPDX-License-Identifier: MIT
// A file mapped writable in place, taken and released one step at a time, so a caller can tell
// which step failed: open, mapping, then views of parts of the file (as many as the work needs,
// from any threads); then release the views, sync, close the mapping, close the file.
#pragma once

#include <cstddef>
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
    std::intptr_t file = -1;    // -1 when no file is open
    std::intptr_t mapping = 0;  // 0 when there is no mapping
    std::uint64_t length = 0;   // bytes mapped, fixed when the mapping is created
    // Why the last of open_exclusive, create_mapping, sync_file and close_file that failed
    // failed (platform/error_text.h): set by the failure, left alone by a refusal or a success.
    int error = 0;
    std::intptr_t holder = 0;  // Windows: the mutex that says a live run holds the file; 0: none
};

// Opens an existing regular file for reading and writing, shared with nobody: never creates one,
// refuses directories and other non-regular files, and refuses a file that is already held by
// another open_exclusive (in this process or any other) until that one is closed. A file whose
// holder is a live process is refused at once; one whose holder has ended (a process killed
// while it held the file lets go a moment after it has ended) or cannot be told is waited for up
// to 2 seconds first (less once a handled signal has come). The name is used as given, whatever
// its length; every link of a file is the same file here.
//
// POSIX: the exclusion is advisory, a flock lock and record locks (fcntl), so it binds only
// programs that also lock, either way; the holder is the pid that F_GETLK names for a byte far
// past the end, looked up in /proc on Linux (ended, ending, or with a SIGKILL pending: gone).
// Windows: the name is UTF-8 and is opened through the wide call, long names in their \\?\ form;
// the holder is told by a named mutex of the file's volume and index, which its holder owns and
// which is abandoned the moment it ends.
[[nodiscard]] bool open_exclusive(const char* path, mapped_file& mf);

// Prepares a read-write mapping of the whole file at its present length. An empty file fails
// here: there is nothing to map.
//
// POSIX: the file's blocks are reserved first (fallocate), so that a full disk is a refusal here
// rather than a fault half way through. Where the file system cannot reserve (EOPNOTSUPP), a
// file with holes is refused too, since writing into a hole could fault in the same way; a file
// without holes goes on. Windows: a file whose unallocated ranges need more than the volume's
// free space (for this user) is refused, and so is one with holes whose free space cannot be
// learnt; nothing is written either way.
[[nodiscard]] bool create_mapping(mapped_file& mf);

// The length of the file as mapped, 64-bit; 0 before create_mapping.
[[nodiscard]] std::uint64_t file_length(const mapped_file& mf);

// Whether the open file is still at least as long as when it was mapped: another program may
// have cut it since, inside the last page too, where no access faults. False when the system
// cannot tell.
[[nodiscard]] bool still_whole(const mapped_file& mf);

// One part of the mapped file as a view of its own, for work on files larger than what one view
// may take. Several parts may be mapped at once, from any threads, while the mapping is open;
// each is released with unmap_part before the mapping is closed.
struct file_view {
    std::uint8_t* data = nullptr;  // the part's first byte; null when not mapped
    std::uint64_t offset = 0;      // of data in the file
    std::size_t length = 0;        // bytes from data on
    std::uint8_t* base = nullptr;  // where the system's view begins (at or before data)
    std::size_t mapped = 0;        // bytes from base on
};

// The granularity of the offsets that map_part maps at most efficiently: parts at multiples of it
// need no extra bytes before them (the page size; on Windows the allocation granularity).
// A power of two, at least 4096.
[[nodiscard]] std::size_t view_alignment();

// Maps `length` bytes at `offset` writable and shared, so that changes through `v.data` reach the
// file. Any offset and length inside the mapped length work (the view starts at the alignment
// below `offset`). Refuses (false, `v` unchanged) a part outside the file, an empty one, a
// mapping that is not open, and a `v` that is still mapped; fails when the address space has no
// room for it.
[[nodiscard]] bool map_part(const mapped_file& mf, std::uint64_t offset, std::size_t length,
                            file_view& v);

// Releases a part. Windows: its changed pages are first handed to the system for writing
// (FlushViewOfFile), and a failure of that is a failure here. On failure `v` stays recorded.
[[nodiscard]] bool unmap_part(file_view& v);
// The same from a thread in the background: a piece at a time with a pause between (POSIX),
// since the system holds every other thread's mapping calls while it tears a view's pages down,
// for a whole window as long as a zone's move takes.
[[nodiscard]] bool unmap_part_in_background(file_view& v);

// Sets the file's time of last change to now. Writes through a view leave it as it was on some
// systems (tmpfs, which has no page-write hook), and a backup that goes by it would then skip
// the changed file. False when the system refused.
[[nodiscard]] bool mark_changed_now(mapped_file& mf);

// Writes every changed page of the file back and waits until the storage has them (POSIX:
// fdatasync; Windows: FlushFileBuffers), so a crash of the machine after a true result cannot
// bring old contents back. Call after the views are released, before the file is closed.
[[nodiscard]] bool sync_file(mapped_file& mf);

// Closes the mapping object. Every part must have been released before (unmap_part): a part
// still mapped is not tracked here and would outlive the mapping.
[[nodiscard]] bool close_mapping(mapped_file& mf);

// Closes the file, which also ends the exclusion; refused while the mapping is still open. The
// record is cleared even when the system reports an error on close.
[[nodiscard]] bool close_file(mapped_file& mf);

}  // namespace varnix_ostrel::platform
