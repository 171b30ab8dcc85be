// SPDX-License-Identifier: MIT
// The main of the Windows test programs. GoogleTest's own leaves a thread of GoogleTest's waiting
// on the main thread (it starts one for every thread that reaches a thread-local of its own, from
// the first SCOPED_TRACE on), and the end of the process then stops it in its wait. Under 32-bit
// wine a thread so stopped now and then faults (the handler of its stop signal faults, and so does
// the handler of that fault), and a program whose tests all passed ends by SIGSEGV. So the tests
// run on a thread of their own: once it has ended, its watcher ends by itself, and the process
// ends when it is the only thread left.
#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

#include "tests/support/thread_count.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    int status = 1;
    std::thread tests([&status] { status = RUN_ALL_TESTS(); });
    tests.join();
    // A thread that a test left running is not waited for beyond this bound.
    for (int waited_ms = 0; waited_ms < 10000 && threads_of_this_process() > 1; ++waited_ms) {
        Sleep(1);
    }
    return status;
}
