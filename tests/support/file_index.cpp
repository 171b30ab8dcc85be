// SPDX-License-Identifier: MIT
// File identities for the tests; see file_index.h.
#include "tests/support/file_index.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

bool file_index_of(const std::string& path, file_index& index) {
#ifdef _WIN32
    // No access asked and full sharing: this never stands in the way of the tool's own open.
    const HANDLE h =
        CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool examined = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (!examined) return false;
    index.volume = info.dwVolumeSerialNumber;
    index.file = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    return true;
#else
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    index.volume = static_cast<std::uint64_t>(st.st_dev);
    index.file = static_cast<std::uint64_t>(st.st_ino);
    return true;
#endif
}
