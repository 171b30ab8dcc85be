// SPDX-License-Identifier: MIT
// The child of the process-end tests (Windows): ends through platform::end_process with the
// status given as its first argument, while a thread of its own still waits, as GoogleTest's
// watcher thread waits in every test program, and one that returned has just been joined, as a
// tool's workers are. Text written to standard output without a flush must still arrive. If
// exit-time code of the loader runs after those threads were stopped, the probe's library says so
// on standard error: that is the code beside which a thread still being taken down faults under
// wine.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/process_end.h"

namespace {

std::atomic<bool> waiter_started{false};

DWORD WINAPI wait_for_ever(void* event) {
    waiter_started.store(true);
    WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
    return 0;
}

DWORD WINAPI return_at_once(void*) {
    return 0;
}

}  // namespace

// Loads the library that reports exit-time code (process_end_probe_dll.cpp).
extern "C" __declspec(dllimport) void process_end_probe_library();

int main(int argc, char** argv) {
    process_end_probe_library();
    const HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE waiter = CreateThread(nullptr, 0, wait_for_ever, never, 0, nullptr);
    const HANDLE returned = CreateThread(nullptr, 0, return_at_once, nullptr, 0, nullptr);
    if (never == nullptr || waiter == nullptr || returned == nullptr) return 90;
    WaitForSingleObject(returned, INFINITE);
    while (!waiter_started.load()) Sleep(1);
    std::fputs("written before the end", stdout);
    platform::end_process(argc > 1 ? std::atoi(argv[1]) : 0);
}
