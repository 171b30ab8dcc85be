// SPDX-License-Identifier: MIT
// The main of the Windows test programs: GoogleTest's own, but the process ends through
// platform::end_process, as the tools' do, and not beside the watcher thread that GoogleTest
// keeps waiting on the main thread from the first SCOPED_TRACE on.
#include <gtest/gtest.h>

#include "platform/process_end.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    platform::end_process(RUN_ALL_TESTS());
}
