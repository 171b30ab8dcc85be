// SPDX-License-Identifier: MIT
// How the tests start a program of this build as a child process. A cross-build for Linux runs
// its tests under a user-mode emulator (qemu-user), and without binfmt_misc the host kernel
// cannot start the target's programs itself: each child then starts through the emulator, whose
// command the build passes in as CHILD_LAUNCHER ('|' between its words). Elsewhere the launcher
// is empty and programs start directly.
#pragma once

#include <string>
#include <vector>

inline std::vector<std::string> child_launcher() {
    std::vector<std::string> words;
#ifdef CHILD_LAUNCHER
    std::string word;
    for (const char c : std::string(CHILD_LAUNCHER)) {
        if (c == '|') {
            words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    words.push_back(word);
#endif
    return words;
}

// The argument vector that starts `argv` (the program's path first): the launcher's words, then
// `argv` as it is.
inline std::vector<std::string> launched(const std::vector<std::string>& argv) {
    std::vector<std::string> full = child_launcher();
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

// True when children run under the emulator, for the few checks that mean nothing there.
inline bool children_run_under_emulator() {
    return !child_launcher().empty();
}
