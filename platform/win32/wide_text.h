// SPDX-License-Identifier: MIT
// Win32 only, inside the platform layer: the UTF-8 texts that the tools pass around turned into
// the UTF-16 that the wide system calls take, and back.
#pragma once

#include <string>

#include "platform/platform_namespace.h"

namespace varnix_ostrel::platform {

// The UTF-16 form of a UTF-8 text; bytes that are no UTF-8 become U+FFFD. Null gives "".
[[nodiscard]] std::wstring wide_from_utf8(const char* text);

// The UTF-8 form of `length` UTF-16 units at `text`.
[[nodiscard]] std::string utf8_from_wide(const wchar_t* text, std::size_t length);

// The name to hand to CreateFileW or _wfopen for a UTF-8 file name. A name whose full path has
// 248 characters (MAX_PATH less 12) or more gets the \\?\ form of that path, which the wide calls
// take up to about 32767 characters; other names stay as they are, relative ones included.
[[nodiscard]] std::wstring wide_path(const char* name);

// Writes a UTF-8 text on `handle` when that is a console, through the wide console output, so
// every character shows as typed; false, writing nothing, when it is no console.
[[nodiscard]] bool write_console_text(void* handle, const std::string& text);

}  // namespace varnix_ostrel::platform
