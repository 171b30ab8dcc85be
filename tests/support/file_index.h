// SPDX-License-Identifier: MIT
// Which file a path names, as the file system counts it (device and inode on POSIX, volume and
// file index on Windows), so a test can tell a file changed in place from one replaced.
#pragma once

#include <cstdint>
#include <string>

struct file_index {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    bool operator==(const file_index& other) const {
        return volume == other.volume && file == other.file;
    }
    bool operator!=(const file_index& other) const { return !(*this == other); }
};

// False when the path cannot be examined; `index` is then unchanged.
[[nodiscard]] bool file_index_of(const std::string& path, file_index& index);
