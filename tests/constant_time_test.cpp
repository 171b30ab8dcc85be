// SPDX-License-Identifier: MIT
// Constant time, checked: each part of constant_time_probe runs under valgrind's memcheck with its
// secrets marked undefined, so a branch or a memory address that depends on a key, a round key,
// key text or data is reported. The paths that claim constant time must give no report; the table
// path must give some, which shows the check can fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "aes/aes.h"
#include "tests/support/aes_path_name.h"
#include "tests/support/case_names.h"
#include "tests/support/process_runner.h"

namespace {

struct ct_case {
    aes::aes_path path;
    const char* part;
    bool leaks;  // memcheck must report
};

// Every AES part runs on each path of this list that the processor has, with the path's verdict.
// VAES is left out: valgrind does not run its instructions.
struct path_verdict {
    aes::aes_path path;
    bool leaks;
};
const path_verdict aes_paths_checked[] = {
    {aes::aes_path::aesni, false},
    {aes::aes_path::armv8, false},
    {aes::aes_path::bitsliced, false},
    {aes::aes_path::vector_permute, false},
    // Must report: the table path's key expansion and rounds index tables with secret bytes.
    {aes::aes_path::portable, true},
};
const char* const aes_parts[] = {"schedules", "blocks", "ecb", "cbc"};

// Key text is no path's, so it runs once, on the path that is there everywhere; the fixture that
// branches on a key byte must be reported as well.
const ct_case other_cases[] = {
    {aes::aes_path::portable, "key_text", false},
    {aes::aes_path::portable, "branch_fixture", true},
};

// Like the other AES suites, no case for a path this processor lacks, so none passes by skipping.
std::vector<ct_case> cases_here() {
    std::vector<ct_case> cases;
    for (const path_verdict& p : aes_paths_checked) {
        if (!aes::is_aes_path_available(p.path)) continue;
        for (const char* part : aes_parts) cases.push_back({p.path, part, p.leaks});
    }
    for (const ct_case& c : other_cases) cases.push_back(c);
    return cases;
}

struct memcheck_run {
    process_result process;
    int errors = -1;      // from the error summary; -1 when there was none
    std::string reports;  // the kinds of report seen, one a line
};

memcheck_run run_under_memcheck(aes::aes_path path, const char* part) {
    const std::string log =
        ::testing::TempDir() + "constant_time_" + aes_path_name(path) + "_" + part + ".log";
    process_launch launch;
    launch.program = VALGRIND_PROGRAM;
    launch.args = {"--tool=memcheck", "--leak-check=no",   "--num-callers=8",
                   PROBE_PATH,        aes_path_name(path), part};
    launch.out_path = log + ".out";
    launch.err_path = log;
    memcheck_run run;
    run.process = run_process(launch);
    std::smatch m;
    if (std::regex_search(run.process.err, m, std::regex("ERROR SUMMARY: ([0-9]+) errors")))
        run.errors = std::stoi(m[1]);
    const std::regex kind(
        "(Conditional jump or move depends on uninitialised value|"
        "Use of uninitialised value of size [0-9]+|"
        "Syscall param [^ ]+ [^\\n]*uninitialised)");
    for (auto it = std::sregex_iterator(run.process.err.begin(), run.process.err.end(), kind);
         it != std::sregex_iterator(); ++it)
        run.reports += it->str() + "\n";
    return run;
}

class ConstantTime : public ::testing::TestWithParam<ct_case> {};

TEST_P(ConstantTime, MemcheckSeesNoUseOfSecretsOrReportsTheLeak) {
    const ct_case& c = GetParam();
    if (std::string(VALGRIND_PROGRAM).empty()) {
        if (std::getenv("CONSTANT_TIME_CHECK_REQUIRED") != nullptr)
            FAIL() << "valgrind was not found when the build was configured";
        GTEST_SKIP() << "valgrind was not found when the build was configured";
    }
    const memcheck_run run = run_under_memcheck(c.path, c.part);
    ASSERT_TRUE(run.process.started);
    // The probe's own verdict: it ran, on the path asked for, with the results it expects.
    ASSERT_TRUE(run.process.exited);
    ASSERT_EQ(run.process.status, 0) << run.process.err;
    ASSERT_GE(run.errors, 0) << "no error summary from memcheck:\n" << run.process.err;
    if (c.leaks) {
        EXPECT_GT(run.errors, 0) << "memcheck saw nothing, so it would miss a leak";
        EXPECT_NE(run.reports, "") << run.process.err;
    } else {
        EXPECT_EQ(run.errors, 0) << run.process.err;
    }
}

std::string ct_case_name(const ::testing::TestParamInfo<ct_case>& info) {
    return numbered_case_name(info.index,
                              std::string(aes_path_name(info.param.path)) + " " + info.param.part);
}

INSTANTIATE_TEST_SUITE_P(Parts, ConstantTime, ::testing::ValuesIn(cases_here()), ct_case_name);

}  // namespace
