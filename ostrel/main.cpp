// SPDX-License-Identifier: MIT
// The ostrel executable: everything happens in run_ostrel, so tests can call it directly.
#include "ostrel/command.h"
#include "platform/command_line.h"
#include "platform/secret_memory.h"

int main(int argc, char** argv) {
    // Before any key is read: no crash dump holds it, and (Linux) no other process reads it here.
    platform::make_undumpable();
    // On Windows the arguments as the UTF-16 command line has them, so any name or key arrives.
    platform::take_process_arguments(argc, argv);
    return run_ostrel(argc, argv);
}
