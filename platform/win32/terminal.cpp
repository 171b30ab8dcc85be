// SPDX-License-Identifier: MIT
// Win32 console side of prompting: whether the standard streams are consoles, echo control on
// the console input that a Ctrl-C or a closed window cannot leave switched off, and line input.
#include "platform/terminal.h"

#include <io.h>
#include <windows.h>

#include <atomic>
#include <string>

#include "platform/secure_wipe.h"
#include "platform/signals.h"
#include "platform/win32/wide_text.h"

namespace varnix_ostrel::platform {

namespace {

// Shared with the control handler, which the system runs on a thread of its own.
HANDLE console_in = INVALID_HANDLE_VALUE;
DWORD saved_console_mode = 0;
std::atomic<bool> echo_off_active{false};
// Set by the control handler before it restores the mode. Changing the mode can complete a
// pending line read with what was typed so far, and the process may run on for a moment before
// the system ends it: a reply cut short that way must never be taken as the answer.
std::atomic<bool> interrupted{false};

HANDLE handle_of(int fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// GetConsoleMode, not _isatty: _isatty also says yes for NUL and other character devices.
bool is_console(int fd) {
    DWORD mode = 0;
    const HANDLE h = handle_of(fd);
    return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

// Runs first in the console handler for every event while echo is off (platform/signals.h),
// which then still deals with the event.
void restore_console_mode() {
    interrupted.store(true);
    if (echo_off_active.load()) SetConsoleMode(console_in, saved_console_mode);
}

}  // namespace

bool stdin_is_terminal() {
    return is_console(0);
}

bool stderr_is_terminal() {
    return is_console(2);
}

echo_off::echo_off() {
    if (echo_off_active.load()) return;
    const HANDLE h = handle_of(0);
    DWORD mode = 0;
    if (h == INVALID_HANDLE_VALUE || GetConsoleMode(h, &mode) == 0) return;
    console_in = h;
    saved_console_mode = mode;
    interrupted.store(false);
    // The flag goes up before the mode changes, so a Ctrl-C in between already restores.
    echo_off_active.store(true);
    if (!register_terminal_restore(restore_console_mode) ||
        SetConsoleMode(h, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) == 0) {
        unregister_terminal_restore();
        echo_off_active.store(false);
        return;
    }
    active_ = true;
}

echo_off::~echo_off() {
    if (!active_) return;
    // Mode first, handler after: an event in between still finds a handler that restores.
    SetConsoleMode(console_in, saved_console_mode);
    unregister_terminal_restore();
    echo_off_active.store(false);
}

namespace {

// Appends one UTF-16 unit to a secret line, growing by hand so the outgrown storage is wiped.
void push_back_wiping(std::wstring& s, wchar_t c) {
    if (s.size() == s.capacity()) {
        std::wstring bigger;
        bigger.reserve(s.capacity() * 2 + 16);
        bigger.assign(s);
        secure_wipe(s.data(), s.size() * sizeof(wchar_t));
        s.swap(bigger);
    }
    s.push_back(c);
}

// A console line in UTF-16, converted to the UTF-8 the tools use: a key typed here gives the same
// bytes as the same key on the command line, and a file name any character the user can type.
std::string read_console_line(HANDLE console) {
    std::wstring wide;
    wide.reserve(256);
    std::string line;
    for (;;) {
        wchar_t c = 0;
        DWORD got = 0;
        // One unit at a time, so nothing after the line end is taken from the input.
        if (ReadConsoleW(console, &c, 1, &got, nullptr) == 0 || interrupted.load()) {
            secure_wipe(wide.data(), wide.size() * sizeof(wchar_t));
            return line;
        }
        if (got == 0) break;
        // Ctrl-Z at the start of a line is the console's end of input.
        if (c == L'\x1a' && wide.empty()) break;
        if (c == L'\n') break;
        push_back_wiping(wide, c);
    }
    if (!wide.empty() && wide.back() == L'\r') wide.pop_back();
    line = utf8_from_wide(wide.data(), wide.size());
    secure_wipe(wide.data(), wide.size() * sizeof(wchar_t));
    return line;
}

}  // namespace

std::string read_stdin_line() {
    const HANDLE console = handle_of(0);
    DWORD mode = 0;
    if (console != INVALID_HANDLE_VALUE && GetConsoleMode(console, &mode) != 0) {
        return read_console_line(console);
    }
    std::string line;
    line.reserve(256);
    for (;;) {
        char c = 0;
        const int got = _read(0, &c, 1);
        if (got < 0 || interrupted.load()) {
            secure_wipe(line.data(), line.size());
            line.clear();
            return line;
        }
        if (got == 0) return line;
        if (c == '\n') {
            // A stream in binary mode keeps the carriage return of a CR LF line end.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        push_back_wiping(line, c);
    }
}

}  // namespace varnix_ostrel::platform
