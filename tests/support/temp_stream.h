// SPDX-License-Identifier: MIT
// An anonymous read-write stream on a temporary file for the tests, also on Windows, where the
// C runtime's tmpfile writes to the root of the drive and fails there without privileges.
#pragma once

#include <cstdio>

// Opened for binary update ("w+b"); the file is deleted when the stream is closed. Null when no
// temporary file could be made.
[[nodiscard]] std::FILE* open_temp_stream();
