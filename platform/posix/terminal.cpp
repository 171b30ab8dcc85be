// SPDX-License-Identifier: MIT
// Terminal queries, echo control that survives interrupts, and unbuffered line input for the
// argument library's prompts.
#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>

#include "platform/secure_wipe.h"
#include "platform/signals.h"

namespace varnix_ostrel::platform {

namespace {

// Shared with the signal handler, which may run at any point while an echo_off is active.
struct termios saved_termios;
bool echo_off_active = false;

// Runs first in the handler of every ending signal while echo is off (platform/signals.h).
void restore_terminal() {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
}

}  // namespace

bool stdin_is_terminal() {
    return isatty(STDIN_FILENO) == 1;
}

bool stderr_is_terminal() {
    return isatty(STDERR_FILENO) == 1;
}

echo_off::echo_off() {
    if (echo_off_active) return;
    if (tcgetattr(STDIN_FILENO, &saved_termios) != 0) return;

    (void)register_terminal_restore(restore_terminal);

    struct termios quiet = saved_termios;
    // ECHONL too, so that the line end is ours to write and the terminal adds none.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    // TCSANOW: typed-ahead input is kept, not flushed away.
    if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
        unregister_terminal_restore();
        return;
    }
    echo_off_active = true;
    active_ = true;
}

echo_off::~echo_off() {
    if (!active_) return;
    // Settings first, handlers after: a signal in between still finds a handler that restores.
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
    unregister_terminal_restore();
    echo_off_active = false;
}

std::string read_stdin_line() {
    std::string line;
    line.reserve(256);
    for (;;) {
        char c = 0;
        const ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got == 0) return line;
        if (got < 0) {
            secure_wipe(line.data(), line.size());
            line.clear();
            return line;
        }
        if (c == '\n') return line;
        push_back_wiping(line, c);
    }
}

bool read_stdin_line(secret_text& line) {
    line.clear();
    for (;;) {
        char c = 0;
        const ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got == 0) return true;
        if (got < 0) {
            line.clear();
            return false;
        }
        if (c == '\n') return true;
        if (!line.push_back(c)) {
            line.clear();
            return false;
        }
    }
}

unsigned stderr_columns() {
    struct winsize size {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

std::size_t read_stdin_line_into(char* buffer, std::size_t capacity) {
    std::size_t length = 0;
    for (;;) {
        char c = 0;
        const ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got == 0) return length;
        if (got < 0) {
            secure_wipe(buffer, capacity);
            return 0;
        }
        if (c == '\n') return length;
        if (length < capacity) buffer[length] = c;
        ++length;
    }
}

}  // namespace varnix_ostrel::platform
