// SPDX-License-Identifier: MIT
// A tool's command (run_varnix, run_ostrel) called in this process as its main would call it,
// on an argument vector it may overwrite, as it does the key, with one standard stream captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

// Pointers to the texts of `storage`, then a null pointer: an argv whose strings the callee may
// change in place. `storage` must outlive it and keep its size.
inline std::vector<char*> writable_argv(std::vector<std::string>& storage) {
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    return argv;
}

enum class standard_stream { out, err };

// `command` on `storage`, the whole argv with the program name first, while the stream `which`
// goes into `captured`; the command's result. `storage` is left as the command left it, so a
// test can look at what was overwritten.
template <typename Command>
int call_capturing(standard_stream which, Command command, std::vector<std::string>& storage,
                   std::string& captured) {
    std::vector<char*> argv = writable_argv(storage);
    const bool out = which == standard_stream::out;
    if (out) {
        ::testing::internal::CaptureStdout();
    } else {
        ::testing::internal::CaptureStderr();
    }
    const int rc = command(static_cast<int>(storage.size()), argv.data());
    std::fflush(out ? stdout : stderr);
    captured =
        out ? ::testing::internal::GetCapturedStdout() : ::testing::internal::GetCapturedStderr();
    return rc;
}

// `command` on `storage` with both standard streams captured.
template <typename Command>
int call_capturing_both(Command command, std::vector<std::string>&& storage, std::string& out,
                        std::string& err) {
    std::vector<char*> argv = writable_argv(storage);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int rc = command(static_cast<int>(storage.size()), argv.data());
    std::fflush(stdout);
    std::fflush(stderr);
    out = ::testing::internal::GetCapturedStdout();
    err = ::testing::internal::GetCapturedStderr();
    return rc;
}

// The same on an argv that nobody looks at afterwards.
template <typename Command>
int call_capturing(standard_stream which, Command command, std::vector<std::string>&& storage,
                   std::string& captured) {
    return call_capturing(which, command, storage, captured);
}
