// SPDX-License-Identifier: MIT
// The process's arguments as the platform layer hands them out, and the overwriting of argument
// text, seen from outside a real child process: what the system shows of its command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/child_launcher.h"
#include "tests/support/process_runner.h"
#include "tests/support/test_folder.h"

#ifndef PROBE_PATH
#error "PROBE_PATH must name the command-line probe"
#endif

namespace {

namespace fs = std::filesystem;

std::vector<std::string> items(const std::string& text) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (std::string::size_type end; (end = text.find('\0', start)) != std::string::npos;
         start = end + 1) {
        parts.push_back(text.substr(start, end - start));
    }
    return parts;
}

struct probe_case {
    const char* name;
    std::vector<std::string> args;
    std::string secret;  // must be gone from every view of the command line
    // The arguments as the probe has them after the wipe, as C strings: a wiped one ends where
    // its text began.
    std::vector<std::string> afterwards;
};

// Every argument arrives whole (on Windows from the UTF-16 command line, whatever the ANSI code
// page holds), and a wiped key no longer shows where other programs read the command line:
// a plain one, one of Chinese characters, one in quotes, and one with quotes inside, which the
// raw command line holds only in escaped form.
TEST(PlatformCommandLine, ArgumentsArriveWholeAndAWipedKeyIsGoneFromTheSystemsView) {
    if (children_run_under_emulator()) {
        // qemu-user answers /proc/self/cmdline from its own copy of the arguments.
        GTEST_SKIP() << "the probe runs under an emulator, whose own command line it cannot change";
    }
    const std::string name = u8"файл 密码.bin";
    // clang-format off
    const std::vector<probe_case> cases = {
        {"plain, joined",     {"-kPlainSecret", name},           "PlainSecret", {"-k", name}},
        {"Chinese, separate", {"-k", u8"密码密码钥匙", name},    u8"密码密码钥匙", {"-k", "", name}},
        {"with blanks",       {"-k", "two secret words", name},  "secret words", {"-k", "", name}},
        {"with quotes",       {"-ksay \"sesame\" now", name},  "sesame",       {"-k", name}},
    };
    // clang-format on
    const fs::path dir = make_test_folder("platform_command_line");
    for (const probe_case& c : cases) {
        SCOPED_TRACE(c.name);
        process_launch launch;
        launch.program = PROBE_PATH;
        launch.args = c.args;
        launch.out_path = (dir / "out").string();
        launch.err_path = (dir / "err").string();
        const process_result r = run_process(launch);
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.status, 0);
        const std::vector<std::string> parts = items(r.out);
        ASSERT_GT(parts.size(), c.afterwards.size()) << r.out;
        const std::vector<std::string> args(parts.begin(), parts.begin() + c.afterwards.size());
        EXPECT_EQ(args, c.afterwards);
        const std::vector<std::string> views(parts.begin() + c.afterwards.size(), parts.end());
        for (const std::string& view : views) {
            EXPECT_EQ(view.find(c.secret), std::string::npos) << view;
            EXPECT_NE(view.find("command_line_probe"), std::string::npos) << view;
        }
    }
    fs::remove_all(dir);
}

}  // namespace
