// SPDX-License-Identifier: MIT
// C streams by file name and text written to a standard stream, in the form the system needs:
// on Windows the names and texts are UTF-8 and go through the wide calls.
#pragma once

#include <cstdio>

#include "platform/platform_namespace.h"

namespace varnix_ostrel::platform {

// fopen with `name` and `mode`. Windows: _wfopen on the UTF-16 form of the UTF-8 name, so every
// name a user can type opens, names of MAX_PATH characters or more included (as \\?\ paths).
[[nodiscard]] std::FILE* open_file_stream(const char* name, const char* mode);

// Writes `text` on `stream` (standard output or standard error) and flushes it. Windows: on a
// console through the wide console output, so a UTF-8 text shows every character as typed;
// to a pipe or a file as the UTF-8 bytes, line feeds as the stream's mode writes them.
void write_text(std::FILE* stream, const char* text);

}  // namespace varnix_ostrel::platform
