// SPDX-License-Identifier: MIT
// Why a file could not be used, in the line that follows a tool's failure message: the system's
// own reason for a failed call, or one of the few reasons the tools find out for themselves.
#pragma once

#include <cstdio>
#include <string>

#include "platform/platform_namespace.h"

namespace varnix_ostrel::platform {

// A reason is the system's error number of a failed call (POSIX: errno; Windows: a
// GetLastError code), 0 when the system gave none, or one of the tools' own, which are negative.
enum : int {
    REASON_NONE = 0,
    REASON_IS_DIRECTORY = -1,  // a folder where a file was wanted
    REASON_NOT_REGULAR = -2,   // a device, pipe or the like where a file on a disk was wanted
    REASON_IN_USE = -3,        // another program holds the file
    REASON_EMPTY = -4,         // the file has no bytes to map
    REASON_HOLES = -5,         // holes whose blocks the file system cannot reserve
};

// The calling thread's error number of the last failed system call (errno; GetLastError()).
[[nodiscard]] int last_error();
// Clears it, so that a call that fails without saying why leaves REASON_NONE.
void clear_last_error();

// The reason as a text of one line, without a line end: the system's (strerror; Windows
// FormatMessageW, in UTF-8, its closing full stop dropped) or the tools' own.
[[nodiscard]] std::string reason_text(int reason);

// Writes "program: name: reason\n" on standard error, the name escaped where a terminal would
// act on it (platform/shown_text.h), through the console's wide output on Windows.
void write_reason(const char* program, const char* name, int reason, std::FILE* to = stderr);
// The same with a reason of the caller's own words.
void write_reason(const char* program, const char* name, const char* reason,
                  std::FILE* to = stderr);

}  // namespace varnix_ostrel::platform
