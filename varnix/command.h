// SPDX-License-Identifier: MIT
// The varnix command: `varnix in_filename out_filename [d/e] key_in_hex`.
#pragma once

#include <cstddef>
#include <cstdint>

// Runs one command line (argv[0] is the program) and returns the result code, which is also the
// exit status: 0, or -1 to -8 (varnix_result, in varnix/stream.h). Prints at most one message,
// and nothing on success: on standard output, or on standard error when the output is standard
// output itself (/dev/stdout and the like), which is then written as it is, never opened again.
// A failure with a file (or a key file) adds one line on standard error that names the file and
// the reason (platform/error_text.h).
//
// The key argument is the hexadecimal digits, or where they are: "@FILE", "@-" (standard input)
// or "-" (asked for on the terminal; varnix/key_source.h).
//
// argv must be writable: once the key bytes are formed a key argument of digits is overwritten
// with zero bytes, so the key no longer shows in the process's command line.
[[nodiscard]] int run_varnix(int argc, char** argv);
