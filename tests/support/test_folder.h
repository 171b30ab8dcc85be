// SPDX-License-Identifier: MIT
// A folder of its own for each test case, under the system's temporary folder, so parallel test
// processes and a run's leftovers never meet.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

// <temp>/<prefix>_<random number>_<test name>, emptied when an earlier run left it, and created.
// A parameterised case's '/' becomes '_', so the name stays one component.
inline std::filesystem::path make_test_folder(const std::string& prefix) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        (prefix + "_" + std::to_string(std::random_device{}()) + "_" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// The names in `dir`, sorted: what a run left beside its files.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}
