// SPDX-License-Identifier: MIT
// Running the AES and format tests once on every implementation path this processor offers.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <tuple>
#include <vector>

#include "aes/aes.h"
#include "tests/support/aes_path_name.h"
#include "tests/support/case_names.h"

// The portable path always; the hardware ones where the processor has them, so no test passes by
// skipping on a machine that cannot run it.
inline std::vector<aes::aes_path> available_aes_paths() {
    std::vector<aes::aes_path> paths;
    for (aes::aes_path p : all_aes_paths)
        if (aes::is_aes_path_available(p)) paths.push_back(p);
    return paths;
}

inline std::string aes_path_param_name(const ::testing::TestParamInfo<aes::aes_path>& info) {
    return aes_path_name(info.param);
}

// For the suites over key sizes (in bytes) and paths.
inline std::string key_size_case_name(
    const ::testing::TestParamInfo<std::tuple<std::size_t, aes::aes_path>>& info) {
    return numbered_case_name(info.index, "aes" + std::to_string(std::get<0>(info.param) * 8) +
                                              " " + aes_path_name(std::get<1>(info.param)));
}

// Selects a path for its lifetime and puts back the one that was in use.
class ScopedAesPath {
  public:
    explicit ScopedAesPath(aes::aes_path path) : saved_(aes::active_aes_path()) {
        EXPECT_EQ(aes::select_aes_path(path), 0) << aes_path_name(path);
        EXPECT_EQ(aes::active_aes_path(), path);
    }
    ~ScopedAesPath() { (void)aes::select_aes_path(saved_); }
    ScopedAesPath(const ScopedAesPath&) = delete;
    ScopedAesPath& operator=(const ScopedAesPath&) = delete;

  private:
    aes::aes_path saved_;
};

// A fixture whose parameter is the path: every case in it runs on that path.
class OnAesPath : public ::testing::TestWithParam<aes::aes_path> {
  protected:
    OnAesPath() : path_(GetParam()) {}

  private:
    ScopedAesPath path_;
};
