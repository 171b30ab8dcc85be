// SPDX-License-Identifier: MIT
// The black-box tests' process runner: arguments reach the child exactly as given (on Windows
// through the C runtime's own command-line parser), and the working directory, the environment,
// the streams and the exit status come back as the system reports them.
#include "tests/support/process_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#ifndef RUNNER_CHILD_PATH
#error "RUNNER_CHILD_PATH must name the child executable"
#endif

namespace fs = std::filesystem;

namespace {

std::vector<std::string> split_at_zeros(const std::string& text) {
    std::vector<std::string> parts;
    std::string part;
    for (const char c : text) {
        if (c == '\0') {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    EXPECT_EQ(part, "") << "output must end with a zero byte";
    return parts;
}

class ProcessRunner : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("process_runner_" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_ / "work dir");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    process_launch launch(const std::vector<std::string>& args) const {
        process_launch s;
        s.program = RUNNER_CHILD_PATH;
        s.args = args;
        s.out_path = (dir_ / "out").string();
        s.err_path = (dir_ / "err").string();
        return s;
    }

    fs::path dir_;
};

TEST_F(ProcessRunner, ArgumentsArriveExactlyAsGiven) {
    // clang-format off
    const std::vector<std::string> args = {
        "0", "plain", "", "two words", "tab\there", "quote\"inside", "\"", "\"\"",
        "trailing\\", "trailing two\\\\", "back\\\"quote", "a\\\\\"b", "\\\\server\\share",
        "C:\\path with spaces\\", "-k", "--key=v", "new\nline", "*?<>|&^%",
        std::string(300, 'x'),
    };
    // clang-format on
    const process_result r = run_process(launch(args));
    ASSERT_TRUE(r.started);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> got = split_at_zeros(r.out);
    ASSERT_EQ(got.size(), args.size() - 1 + 2);
    for (std::size_t i = 1; i < args.size(); ++i)
        EXPECT_EQ(got[i - 1], args[i]) << "argument " << i;
    EXPECT_EQ(r.err, as_console_text("to stderr\n"));
    std::string err;
    EXPECT_TRUE(from_console_text(r.err, err));
    EXPECT_EQ(err, "to stderr\n");
    // Standard output was in binary mode: its bare line feed is no console program's text.
    std::string out;
#ifdef _WIN32
    EXPECT_FALSE(from_console_text(r.out, out));
#else
    EXPECT_TRUE(from_console_text(r.out, out));
    EXPECT_EQ(out, r.out);
#endif
}

TEST_F(ProcessRunner, ExitStatusAsTheSystemReportsIt) {
    for (const int code : {0, 1, 2, 5, 127, -1, -8}) {
        SCOPED_TRACE(code);
        const process_result r = run_process(launch({std::to_string(code)}));
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.status, exit_status_of(code));
    }
}

TEST_F(ProcessRunner, WorkingDirectoryAndEnvironment) {
    process_launch s = launch({"3"});
    s.work_dir = (dir_ / "work dir").string();
    s.replace_environment = true;
    s.environment = environment_without({"RUNNER_PROBE"});
    s.environment.push_back("RUNNER_PROBE=probe value");
    const process_result r = run_process(s);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.status, 3);
    const std::vector<std::string> got = split_at_zeros(r.out);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(fs::equivalent(got[0], dir_ / "work dir")) << got[0];
    EXPECT_EQ(got[1], "probe value");

    // Without the variable in the list, the child does not see it.
    s.environment = environment_without({"RUNNER_PROBE"});
    const process_result without = run_process(s);
    ASSERT_TRUE(without.started);
    EXPECT_EQ(split_at_zeros(without.out).at(1), "(unset)");
}

TEST_F(ProcessRunner, MissingProgramIsReportedAsNotStarted) {
    process_launch s = launch({});
    s.program = (dir_ / "no such program").string();
    EXPECT_FALSE(run_process(s).started);
}

}  // namespace
