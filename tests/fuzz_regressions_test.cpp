// SPDX-License-Identifier: MIT
// Replays through every fuzz target body, built with the ordinary suite, the target's seed
// corpus (fuzz/corpus/<target>/) and every input that once broke it (fuzz_regressions/<target>/).
// A target stops the process on a broken property, so a regression fails loudly with its reason.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"

namespace {

namespace fs = std::filesystem;

using target_body = int (*)(const std::uint8_t*, std::size_t);

struct target {
    const char* name;
    target_body body;
};

const target targets[] = {
    {"parser", fuzz_parser},
    {"declarations", fuzz_declarations},
    {"stream_decrypt", fuzz_stream_decrypt},
    {"stream_roundtrip", fuzz_stream_roundtrip},
    {"ostrel_transform", fuzz_ostrel_transform},
};

const fs::path regressions_dir = fs::path(TEST_SOURCE_DIR) / "fuzz_regressions";
const fs::path corpus_dir = fs::path(FUZZ_SOURCE_DIR) / "corpus";

struct replay_case {
    std::string target;
    fs::path file;
};

target_body body_of(const std::string& name) {
    for (const target& t : targets) {
        if (name == t.name) return t.body;
    }
    return nullptr;
}

void add_files(const fs::path& dir, const std::string& name, std::vector<replay_case>& out) {
    if (!fs::is_directory(dir)) return;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) out.push_back({name, f});
}

std::vector<replay_case> all_cases() {
    std::vector<replay_case> cases;
    for (const target& t : targets) {
        add_files(corpus_dir / t.name, t.name, cases);
        add_files(regressions_dir / t.name, t.name, cases);
    }
    return cases;
}

std::string case_name(const testing::TestParamInfo<replay_case>& info) {
    const bool regression = info.param.file.parent_path().parent_path() == regressions_dir;
    std::string name = info.param.target + (regression ? "_regression_" : "_seed_") +
                       info.param.file.filename().string();
    for (char& c : name) {
        const bool word =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!word) c = '_';
    }
    return name;
}

// A replay that loops is a finding too (a fuzzer reports it as a timeout): it ends the test
// program with a message instead of running into the test driver's much longer limit.
constexpr unsigned replay_seconds = 60;
char hung_replay[512];

extern "C" void report_hang(int) {
    const char text[] = "replay did not end within the time limit: ";
    (void)!::write(2, text, sizeof text - 1);
    (void)!::write(2, hung_replay, std::strlen(hung_replay));
    (void)!::write(2, "\n", 1);
    ::_exit(1);
}

class FuzzReplay : public testing::TestWithParam<replay_case> {
  protected:
    void SetUp() override {
        std::strncpy(hung_replay, GetParam().file.c_str(), sizeof hung_replay - 1);
        ::signal(SIGALRM, report_hang);
        ::alarm(replay_seconds);
    }
    void TearDown() override { ::alarm(0); }
};

TEST_P(FuzzReplay, InputKeepsEveryProperty) {
    std::ifstream in(GetParam().file, std::ios::binary);
    ASSERT_TRUE(in) << GetParam().file;
    const std::vector<char> text((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
    const std::vector<std::uint8_t> data(text.begin(), text.end());
    const target_body body = body_of(GetParam().target);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body(data.data(), data.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Inputs, FuzzReplay, testing::ValuesIn(all_cases()), case_name);

// Every folder of kept inputs belongs to a target, so none is silently never replayed.
TEST(FuzzRegressionLayout, EveryFolderNamesATarget) {
    ASSERT_TRUE(fs::is_directory(regressions_dir));
    for (const auto& entry : fs::directory_iterator(regressions_dir)) {
        if (!entry.is_directory()) continue;
        EXPECT_NE(body_of(entry.path().filename().string()), nullptr) << entry.path();
    }
    for (const target& t : targets) {
        EXPECT_TRUE(fs::is_directory(corpus_dir / t.name)) << "no seeds for " << t.name;
    }
}

}  // namespace
