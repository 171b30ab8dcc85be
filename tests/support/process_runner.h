// SPDX-License-Identifier: MIT
// Runs a tool as a child process for the black-box tests, on POSIX (posix_spawn) and on Windows
// (CreateProcess): standard input from the null device, output and errors into files.
#pragma once

#include <string>
#include <vector>

// Every text of a launch is UTF-8; on Windows the names and arguments reach the system and the
// child through the wide calls, so a name the ANSI code page cannot hold arrives whole.
struct process_launch {
    std::string program;            // path of the executable
    std::vector<std::string> args;  // the arguments after the program name, passed as they are
    std::string work_dir;           // the child's working directory; empty: the caller's
    bool replace_environment = false;
    std::vector<std::string> environment;  // "NAME=value" entries, used when replacing
    std::string out_path;                  // receives standard output (created or truncated)
    std::string err_path;                  // receives standard error
    // A program of the host (/bin/sh, say), started directly even where this build's programs
    // start through the emulator.
    bool host_program = false;
};

struct process_result {
    bool started = false;  // false: the program could not be run at all
    // POSIX: true for a normal exit, false when a signal ended the process. Windows has no such
    // distinction (a crash is an exit code as well), so it is always true there.
    bool exited = false;
    int status = -1;  // the exit status as the system reports it, or minus the signal
    std::string out;
    std::string err;
};

[[nodiscard]] process_result run_process(const process_launch& launch);

// This process's environment as "NAME=value" entries, without the named variables.
[[nodiscard]] std::vector<std::string> environment_without(const std::vector<std::string>& names);

// The status a parent sees when a program returns `code` from main: POSIX keeps the low 8 bits
// (-1 arrives as 255); Windows keeps all 32, so -1 arrives as -1.
[[nodiscard]] int exit_status_of(int code);

// The bytes that a console program's text stream writes for `text`: on Windows every line feed
// goes out as CR LF, elsewhere the text is unchanged.
[[nodiscard]] std::string as_console_text(const std::string& text);

// The reverse, for what a child wrote: `bytes` with every CR LF turned back into a line feed.
// False, with `text` unchanged, when on Windows a line feed comes without its carriage return,
// which a console program's text stream never writes.
[[nodiscard]] bool from_console_text(const std::string& bytes, std::string& text);
