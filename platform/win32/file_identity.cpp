// SPDX-License-Identifier: MIT
// Win32 comparison behind is_same_regular_file: volume serial number and file index, which stay
// the same for every name (hard link, other spelling) of one file; and the attribute behind
// is_directory and is_regular_file.
#include "platform/file_identity.h"

#include <io.h>
#include <windows.h>

#include "platform/win32/wide_text.h"

namespace varnix_ostrel::platform {

namespace {

bool same_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace

bool is_same_regular_file(std::FILE* open_file, const char* path) {
    const HANDLE open_handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(open_file)));
    if (open_handle == INVALID_HANDLE_VALUE || GetFileType(open_handle) != FILE_TYPE_DISK) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION open_info;
    if (GetFileInformationByHandle(open_handle, &open_info) == 0 ||
        (open_info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return false;
    }
    // Access 0 only reads attributes, and full sharing lets it coexist with the stream's handle.
    const HANDLE path_handle = CreateFileW(
        wide_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (path_handle == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION path_info;
    const bool examined = GetFileInformationByHandle(path_handle, &path_info) != 0;
    CloseHandle(path_handle);
    return examined && same_file(open_info, path_info);
}

namespace {

// What the system says of a disk file behind the stream; false for pipes, consoles and devices.
bool disk_information(std::FILE* open_file, BY_HANDLE_FILE_INFORMATION& info) {
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(open_file)));
    if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK) return false;
    return GetFileInformationByHandle(handle, &info) != 0;
}

}  // namespace

bool is_directory(std::FILE* open_file) {
    BY_HANDLE_FILE_INFORMATION info;
    return disk_information(open_file, info) &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool others_may_read(std::FILE* /*open_file*/) {
    return false;
}

bool is_regular_file(std::FILE* open_file, std::uint64_t& size) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!disk_information(open_file, info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return false;
    }
    size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return true;
}

file_version version_of(std::FILE* open_file) {
    file_version v;
    BY_HANDLE_FILE_INFORMATION info;
    if (!disk_information(open_file, info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return v;
    }
    v.known = true;
    v.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // In 100-nanosecond steps since 1601: split as the POSIX side does.
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
        info.ftLastWriteTime.dwLowDateTime;
    v.modified_seconds = static_cast<std::int64_t>(ticks / 10000000);
    v.modified_nanoseconds = static_cast<long>(ticks % 10000000) * 100;
    return v;
}

}  // namespace varnix_ostrel::platform
