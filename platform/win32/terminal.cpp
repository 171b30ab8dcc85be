// SPDX-License-Identifier: MIT
// Win32 console side of prompting: whether the standard streams are consoles, echo control on
// the console input that a Ctrl-C or a closed window cannot leave switched off, and line input.
#include "platform/terminal.h"

#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstddef>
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

namespace {

// A console line in UTF-16 and then UTF-8, each in secret memory, as read_console_line does.
bool read_console_line(HANDLE console, secret_text& line) {
    secret_string<wchar_t> wide;
    for (;;) {
        wchar_t c = 0;
        DWORD got = 0;
        if (ReadConsoleW(console, &c, 1, &got, nullptr) == 0 || interrupted.load()) return false;
        if (got == 0) break;
        if (c == L'\x1a' && wide.empty()) break;
        if (c == L'\n') break;
        if (!wide.push_back(c)) return false;
    }
    std::size_t units = wide.size();
    if (units > 0 && wide.data()[units - 1] == L'\r') --units;
    if (units == 0) return true;
    const int n = static_cast<int>(units);
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0 || !line.reserve(static_cast<std::size_t>(bytes))) return false;
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, line.data(), bytes, nullptr, nullptr);
    line.resize_within(static_cast<std::size_t>(bytes));
    return true;
}

}  // namespace

bool read_stdin_line(secret_text& line) {
    line.clear();
    const HANDLE console = handle_of(0);
    DWORD mode = 0;
    bool read = true;
    if (console != INVALID_HANDLE_VALUE && GetConsoleMode(console, &mode) != 0) {
        read = read_console_line(console, line);
    } else {
        for (;;) {
            char c = 0;
            const int got = _read(0, &c, 1);
            if (got < 0 || interrupted.load()) {
                read = false;
                break;
            }
            if (got == 0 || c == '\n') break;
            if (!line.push_back(c)) {
                read = false;
                break;
            }
        }
        if (read && !line.empty() && line.data()[line.size() - 1] == '\r') {
            line.resize_within(line.size() - 1);
        }
    }
    if (!read) line.clear();
    return read;
}

unsigned stderr_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(handle_of(2), &info) == 0) return 0;
    // The buffer's width: a line wider than that wraps, whatever part of it the window shows.
    return info.dwSize.X > 0 ? static_cast<unsigned>(info.dwSize.X) : 0;
}

std::size_t read_stdin_line_into(char* buffer, std::size_t capacity) {
    std::size_t length = 0;
    const auto put = [&](char c) {
        if (length < capacity) buffer[length] = c;
        ++length;
    };
    const HANDLE console = handle_of(0);
    DWORD mode = 0;
    if (console != INVALID_HANDLE_VALUE && GetConsoleMode(console, &mode) != 0) {
        bool carriage_return = false;
        for (;;) {
            wchar_t c = 0;
            DWORD got = 0;
            if (ReadConsoleW(console, &c, 1, &got, nullptr) == 0 || interrupted.load()) {
                secure_wipe(buffer, capacity);
                secure_wipe(&c, sizeof c);
                return 0;
            }
            if (got == 0 || (c == L'\x1a' && length == 0) || c == L'\n') break;
            // A carriage return is held back until it is known not to end the line.
            if (carriage_return) put('\r');
            carriage_return = c == L'\r';
            if (carriage_return) continue;
            char bytes[4] = {};
            const int n =
                WideCharToMultiByte(CP_UTF8, 0, &c, 1, bytes, sizeof bytes, nullptr, nullptr);
            for (int i = 0; i < n; ++i) put(bytes[i]);
            secure_wipe(bytes, sizeof bytes);
            secure_wipe(&c, sizeof c);
        }
        return length;
    }
    bool carriage_return = false;
    for (;;) {
        char c = 0;
        const int got = _read(0, &c, 1);
        if (got < 0 || interrupted.load()) {
            secure_wipe(buffer, capacity);
            return 0;
        }
        if (got == 0 || c == '\n') return length;
        // A stream in binary mode keeps the carriage return of a CR LF line end.
        if (carriage_return) put('\r');
        carriage_return = c == '\r';
        if (!carriage_return) put(c);
    }
}

}  // namespace varnix_ostrel::platform
