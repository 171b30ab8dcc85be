// SPDX-License-Identifier: MIT
// platform::end_process on Windows, seen from outside a real process: the status and the
// unflushed output arrive, and no exit-time code of the loader runs after the process's other
// threads were stopped (the code beside which a thread still being taken down faulted under
// wine, so that a run that did its work ended by a crash).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/process_runner.h"
#include "tests/support/test_folder.h"

#ifndef PROBE_PATH
#error "PROBE_PATH must name the process-end probe"
#endif

namespace {

TEST(ProcessEnd, StatusAndOutputArriveAndNoExitTimeCodeRunsBesideAStoppedThread) {
    const std::filesystem::path dir = make_test_folder("process_end");
    for (const int status : {0, 3, 250}) {
        SCOPED_TRACE(status);
        process_launch launch;
        launch.program = PROBE_PATH;
        launch.args = {std::to_string(status)};
        launch.out_path = (dir / "out").string();
        launch.err_path = (dir / "err").string();
        const process_result r = run_process(launch);
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.out, "written before the end");
        EXPECT_EQ(r.err, "");
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
