// SPDX-License-Identifier: MIT
// A tool started as a child process for the POSIX-only fault tests, which need what run_process
// does not give: a run that may hang (on a FIFO, behind a lock) is waited for up to a deadline
// and then killed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_launcher.h"
#include "tests/support/command_call.h"

extern char** environ;

// Starts `argv` (the program's path first) with standard input from /dev/null and the standard
// stream `fd` (1 or 2) into `capture_path`, created or truncated, and standard error into
// `err_path` when that is given; the rest is inherited. The
// result is posix_spawn's: 0 once the child runs, its pid in `pid`. A program of this build in
// `argv` is put behind the launcher by the caller (launched() or child_launcher()), since it need
// not come first.
inline int start_child(std::vector<std::string> argv, int fd, const std::string& capture_path,
                       pid_t& pid, const std::string& err_path = "") {
    std::vector<char*> pointers = writable_argv(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, fd, capture_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!err_path.empty()) {
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    const int spawned = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned;
}

// Waits up to `limit` for the child to end: false while it still runs, else true with its wait
// status.
inline bool wait_child(pid_t pid, std::chrono::milliseconds limit, int& wait_status) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (::waitpid(pid, &wait_status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline void kill_child(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}
