// SPDX-License-Identifier: MIT
// UTF-8 and UTF-16 conversions, long file names and wide console output for the Win32 files of
// the platform layer.
#include "platform/win32/wide_text.h"

#include <windows.h>

#include <cstring>

namespace varnix_ostrel::platform {

namespace {

// MAX_PATH less the 12 characters that a folder's name must leave for an 8.3 file name in it:
// from this length on a name works only in the \\?\ form.
constexpr DWORD long_name_threshold = MAX_PATH - 12;

}  // namespace

std::wstring wide_from_utf8(const char* text) {
    std::wstring wide;
    if (text == nullptr || *text == '\0') return wide;
    const int length = static_cast<int>(std::strlen(text));
    const int units = MultiByteToWideChar(CP_UTF8, 0, text, length, nullptr, 0);
    if (units <= 0) return wide;
    wide.resize(static_cast<std::size_t>(units));
    MultiByteToWideChar(CP_UTF8, 0, text, length, wide.data(), units);
    return wide;
}

std::string utf8_from_wide(const wchar_t* text, std::size_t length) {
    std::string utf8;
    if (text == nullptr || length == 0) return utf8;
    const int units = static_cast<int>(length);
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, units, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return utf8;
    utf8.resize(static_cast<std::size_t>(bytes));
    WideCharToMultiByte(CP_UTF8, 0, text, units, utf8.data(), bytes, nullptr, nullptr);
    return utf8;
}

std::wstring wide_path(const char* name) {
    std::wstring wide = wide_from_utf8(name);
    // Already in a form the system takes as it stands (\\?\ or \\.\).
    if (wide.compare(0, 4, L"\\\\?\\") == 0 || wide.compare(0, 4, L"\\\\.\\") == 0) return wide;
    // The limit is that of the full path, so a short relative name in a deep folder counts too.
    const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0 || needed < long_name_threshold) return wide;
    std::wstring full(needed, L'\0');
    const DWORD got = GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
    if (got == 0 || got >= needed) return wide;
    full.resize(got);
    // \\server\share\... becomes \\?\UNC\server\share\...
    if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

bool write_console_text(void* handle, const std::string& text) {
    DWORD mode = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || GetConsoleMode(handle, &mode) == 0)
        return false;
    const std::wstring wide = wide_from_utf8(text.c_str());
    std::size_t done = 0;
    while (done < wide.size()) {
        DWORD wrote = 0;
        const DWORD chunk = static_cast<DWORD>(wide.size() - done);
        if (WriteConsoleW(handle, wide.data() + done, chunk, &wrote, nullptr) == 0 || wrote == 0)
            break;
        done += wrote;
    }
    return true;
}

}  // namespace varnix_ostrel::platform
