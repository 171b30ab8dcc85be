// SPDX-License-Identifier: MIT
// A test program (Windows) whose cases start the threads that a test program's end meets: a
// SCOPED_TRACE, after which GoogleTest keeps a thread waiting on the one that ran it, and a thread
// of the test's own, joined. Its library (process_end_probe_dll.cpp) says on standard error if the
// end of the process stopped a thread instead of letting it end. DISABLED_FailsOnPurpose is run on
// its own to see that a failure still reaches the exit status.
#include <gtest/gtest.h>

#include <thread>

extern "C" __declspec(dllimport) void process_end_probe_library();

namespace {

TEST(ProcessEndProbe, TracedAndThreadedCasesPass) {
    process_end_probe_library();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        int seen = 0;
        std::thread helper([&seen, i] { seen = i + 1; });
        helper.join();
        EXPECT_EQ(seen, i + 1);
    }
}

TEST(ProcessEndProbe, DISABLED_FailsOnPurpose) {
    SCOPED_TRACE("a failure must reach the exit status");
    EXPECT_TRUE(false);
}

}  // namespace
