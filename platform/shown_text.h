// SPDX-License-Identifier: MIT
// A file name or a token of the user's as a message shows it. On a terminal, bytes that a
// terminal would act on (control characters, C0 and C1 alike, and DEL) and bytes that are not
// UTF-8 are shown escaped, so that a name cannot move the cursor, change colours or retitle the
// window; everywhere else the text goes out byte for byte.
#pragma once

#include <cstdio>
#include <string>

#include "platform/platform_namespace.h"

namespace varnix_ostrel::platform {

// `text` as a message on `stream` shows it: escaped when `stream` is a terminal (a console on
// Windows), unchanged otherwise.
[[nodiscard]] std::string shown_text(std::FILE* stream, const char* text);

// The escaped form, whatever the stream: \a \b \t \n \v \f \r as in C, every other control
// byte, DEL and each byte of a C1 control or of a sequence that is not UTF-8 as a backslash and
// three octal digits. Printable UTF-8 stays as it is, a backslash too (Windows paths are full of
// them).
[[nodiscard]] std::string escaped_text(const char* text);

}  // namespace varnix_ostrel::platform
