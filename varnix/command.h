// SPDX-License-Identifier: MIT
// The varnix command: `varnix in_filename out_filename [d/e] key_in_hex`.
#pragma once

#include <cstddef>
#include <cstdint>

// Runs one command line (argv[0] is the program) and returns the result code, which is also the
// exit status: 0, or -1 to -8 (varnix_result, in varnix/stream.h). Prints at most one message,
// with printf on standard output, and nothing on success; writes nothing to standard error.
//
// argv must be writable: once the key bytes are formed the key argument is overwritten with zero
// bytes, so the key no longer shows in the process's command line.
[[nodiscard]] int run_varnix(int argc, char** argv);

struct enc_schedule;
struct dec_schedule;

// A seam for tests, null unless a test sets it: called once just before run_varnix returns, after
// the wipe, with the key buffer and both schedules, so a test can see that nothing of them is left.
using varnix_secret_observer = void (*)(const std::uint8_t* key, std::size_t key_size,
                                        const enc_schedule* enc, const dec_schedule* dec);
extern varnix_secret_observer observe_varnix_secrets;
