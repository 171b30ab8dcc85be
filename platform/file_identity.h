// SPDX-License-Identifier: MIT
// What an open file is: whether a path names a file that is already open, judged by device and
// inode, so that a link or another spelling of the same path is recognised too; whether an open
// stream is a directory, or a regular file.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform/platform_namespace.h"

namespace varnix_ostrel::platform {

// True when `path` resolves (following symbolic links, as opening it would) to the same regular
// file as the open stream `open_file`. False when the path does not exist, when either cannot be
// examined, or when the file is not a regular file (a device or pipe is not truncated by opening
// it for writing, so sharing one is harmless). Windows: `path` is UTF-8, as for open_file_stream.
[[nodiscard]] bool is_same_regular_file(std::FILE* open_file, const char* path);

// True when the open stream is a directory (POSIX lets one be opened for reading; every read then
// fails). False for everything else, and when the stream cannot be examined.
[[nodiscard]] bool is_directory(std::FILE* open_file);

// True when the open stream is a regular file (on Windows: a disk file that is no directory), so
// that a read of it never waits for another program, and then its length in `size`. False for
// pipes, terminals and devices, and when the stream cannot be examined.
[[nodiscard]] bool is_regular_file(std::FILE* open_file, std::uint64_t& size);

// True when the open stream is a regular file that users other than its owner may read (a
// group or other read bit). Windows: always false; its files' access lists are left to the user.
[[nodiscard]] bool others_may_read(std::FILE* open_file);

// What a regular file's length and modification time were when asked, so that a run can tell
// whether another program changed its input under it. `known` is false for anything but a
// regular file, and when the stream cannot be examined.
struct file_version {
    bool known = false;
    std::uint64_t size = 0;
    std::int64_t modified_seconds = 0;
    long modified_nanoseconds = 0;
};
[[nodiscard]] file_version version_of(std::FILE* open_file);

// True when both are known and differ in length or modification time.
[[nodiscard]] inline bool changed(const file_version& before, const file_version& after) {
    if (!before.known || !after.known) return false;
    return before.size != after.size || before.modified_seconds != after.modified_seconds ||
           before.modified_nanoseconds != after.modified_nanoseconds;
}

}  // namespace varnix_ostrel::platform
