// SPDX-License-Identifier: MIT
// varnix.exe stopped by TerminateProcess in the middle of a run, as the task manager, a closed
// console window or the end of a session stop it: nothing can be cleaned up by the process, and
// the system's delete mark on the new file leaves no file beside the output; the output's name
// holds the earlier file or nothing.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_bytes.h"
#include "tests/support/test_folder.h"

#ifndef VARNIX_PATH
#error "VARNIX_PATH must name the varnix executable"
#endif

namespace {

namespace fs = std::filesystem;

std::vector<std::wstring> names_in(const fs::path& dir) {
    std::vector<std::wstring> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    return names;
}

// True once a file whose name ends in `suffix` shows in `dir`, within `limit`.
bool appears(const fs::path& dir, const std::wstring& suffix, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const std::wstring& name : names_in(dir)) {
            if (name.size() > suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(VarnixTerminated, LeavesNoFileBesideTheOutput) {
    const fs::path dir = make_test_folder("varnix_terminate");
    const fs::path out = dir / "out";
    const bytes earlier = random_bytes(300, 5);
    const std::wstring pipe_name =
        L"\\\\.\\pipe\\varnix_terminate_" + std::to_wstring(GetCurrentProcessId());
    for (const bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "over an earlier output" : "new output");
        std::error_code ec;
        fs::remove(out, ec);
        if (existed) write_file(out, earlier);
        // The input is a pipe that this test holds open, so the run waits in the middle.
        const HANDLE pipe =
            CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                             1 << 16, 1 << 16, 0, nullptr);
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
        std::wstring line = L"varnix \"" + pipe_name + L"\" \"" + out.wstring() +
                            L"\" e 00112233445566778899aabbccddeeff";
        const std::wstring program = fs::path(VARNIX_PATH).wstring();
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION child{};
        ASSERT_TRUE(CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0,
                                   nullptr, nullptr, &startup, &child));
        const BOOL connected = ConnectNamedPipe(pipe, nullptr);
        EXPECT_TRUE(connected || GetLastError() == ERROR_PIPE_CONNECTED);
        const bytes data = random_bytes(1u << 20, 6);
        DWORD written = 0;
        EXPECT_TRUE(
            WriteFile(pipe, data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
        // The new file is there and the run waits for more input.
        EXPECT_TRUE(appears(dir, L".varnix-tmp", std::chrono::seconds(60)));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(TerminateProcess(child.hProcess, 1));
        EXPECT_EQ(WaitForSingleObject(child.hProcess, 60000), WAIT_OBJECT_0);
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
        CloseHandle(pipe);

        // The system deletes the file as the last handle closes; give it a moment.
        const std::vector<std::wstring> want =
            existed ? std::vector<std::wstring>{L"out"} : std::vector<std::wstring>{};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (names_in(dir) != want && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(names_in(dir) == want) << names_in(dir).size() << " names in the folder";
        if (existed) {
            EXPECT_TRUE(read_file(out) == earlier) << "the earlier output was changed";
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
