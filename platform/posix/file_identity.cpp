// SPDX-License-Identifier: MIT
// Device-and-inode comparison behind is_same_regular_file, and the file type behind
// is_directory and is_regular_file.
#include "platform/file_identity.h"

#include <sys/stat.h>

namespace varnix_ostrel::platform {

bool is_same_regular_file(std::FILE* open_file, const char* path) {
    struct stat open_info;
    struct stat path_info;
    if (fstat(fileno(open_file), &open_info) != 0) return false;
    if (stat(path, &path_info) != 0) return false;
    return S_ISREG(open_info.st_mode) && open_info.st_dev == path_info.st_dev &&
           open_info.st_ino == path_info.st_ino;
}

bool is_directory(std::FILE* open_file) {
    struct stat info;
    return fstat(fileno(open_file), &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_regular_file(std::FILE* open_file, std::uint64_t& size) {
    struct stat info;
    if (fstat(fileno(open_file), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    size = static_cast<std::uint64_t>(info.st_size);
    return true;
}

bool others_may_read(std::FILE* open_file) {
    struct stat info;
    return fstat(fileno(open_file), &info) == 0 && S_ISREG(info.st_mode) &&
           (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

file_version version_of(std::FILE* open_file) {
    file_version v;
    struct stat info;
    if (fstat(fileno(open_file), &info) != 0 || !S_ISREG(info.st_mode)) return v;
    v.known = true;
    v.size = static_cast<std::uint64_t>(info.st_size);
    v.modified_seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    v.modified_nanoseconds = static_cast<long>(info.st_mtim.tv_nsec);
    return v;
}

}  // namespace varnix_ostrel::platform
