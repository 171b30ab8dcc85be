// SPDX-License-Identifier: MIT
// Win32 error codes and their texts: GetLastError and FormatMessageW, in UTF-8 for the console's
// wide output (platform/file_stream.h, write_text).
#include "platform/error_text.h"

#include <windows.h>

#include <string>

#include "platform/win32/wide_text.h"

namespace varnix_ostrel::platform {

std::string system_reason_text(int error);

int last_error() {
    return static_cast<int>(GetLastError());
}

void clear_last_error() {
    SetLastError(NO_ERROR);
}

std::string system_reason_text(int error) {
    // A folder where a file was wanted: the system refuses it as access denied, which says
    // less than the words POSIX has for it.
    if (error == -1) return "Is a directory";
    const DWORD code = static_cast<DWORD>(error);
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length == 0 || text == nullptr) {
        if (text != nullptr) LocalFree(text);
        return "error " + std::to_string(code);
    }
    std::wstring wide(text, length);
    LocalFree(text);
    // One line: the line end and the closing full stop go, as strerror has neither.
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' ' ||
                             wide.back() == L'.'))
        wide.pop_back();
    for (wchar_t& c : wide) {
        if (c == L'\r' || c == L'\n') c = L' ';
    }
    return utf8_from_wide(wide.data(), wide.size());
}

}  // namespace varnix_ostrel::platform
