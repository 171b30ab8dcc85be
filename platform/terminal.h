// SPDX-License-Identifier: MIT
// The terminal side of prompting: whether the standard streams are terminals, echo control on
// the terminal of standard input, and line input from standard input.
#pragma once

#include <cstddef>
#include <string>

#include "platform/platform_namespace.h"
#include "platform/secret_memory.h"

namespace varnix_ostrel::platform {

[[nodiscard]] bool stdin_is_terminal();
[[nodiscard]] bool stderr_is_terminal();

// Turns echo off on the terminal of standard input for its lifetime; does nothing when standard
// input is no terminal. While it lives, SIGINT, SIGTERM, SIGHUP and SIGQUIT (those not ignored)
// first put the terminal settings back and then take the course they had before, or the run's
// handler where the run holds them (platform/signals.h, with which it registers); destruction
// restores both the settings and the earlier handlers. Only one may be active at a time: one
// made while another lives stays inactive.
class echo_off {
  public:
    echo_off();
    ~echo_off();
    echo_off(const echo_off&) = delete;
    echo_off& operator=(const echo_off&) = delete;

    // True when echo was turned off and will be turned back on.
    [[nodiscard]] bool active() const { return active_; }

  private:
    bool active_ = false;
};

// Reads one line from standard input and returns it without its line feed, however long it is.
// Reads byte by byte, so nothing after the line feed is taken from the input. A last line
// without a line feed is returned as it stands; at the end of the input, or when reading fails
// (an interrupting signal included), the result is empty. Storage outgrown while reading is
// wiped before release, so a secret reply leaves no stray copies behind. Windows: from a console
// the line is read in UTF-16 (ReadConsoleW) and returned in UTF-8, as the arguments are.
[[nodiscard]] std::string read_stdin_line();
// The same into `buffer`, for a secret reply that must stay where the caller keeps it: the line's
// first `capacity` bytes go there and nothing of it anywhere else; the rest of a longer line is
// read and dropped. Returns the line's whole length, which may exceed `capacity`; 0 at the end
// of the input or when reading fails, with the buffer wiped. Windows: a console line in UTF-8,
// each UTF-16 unit converted on its own (a character beyond the BMP comes as two U+FFFD).
[[nodiscard]] std::size_t read_stdin_line_into(char* buffer, std::size_t capacity);

// The same straight into secret memory, for a secret reply: `line` is emptied first and the line
// never passes through the heap. False, with `line` empty, when reading fails or no secret memory
// can be had; the end of the input gives what was read, maybe nothing.
[[nodiscard]] bool read_stdin_line(secret_text& line);

// The number of columns of the terminal on standard error, read anew at every call (a window
// may be resized at any time); 0 when it is no terminal or does not say.
[[nodiscard]] unsigned stderr_columns();

}  // namespace varnix_ostrel::platform
