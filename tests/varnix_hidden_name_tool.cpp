// SPDX-License-Identifier: MIT
// varnix as on a file system without unnamed files (O_TMPFILE): every swapped output goes
// through a hidden name of its own, so the tests can kill that path in a child process too.
#include "platform/command_line.h"
#include "platform/secret_memory.h"
#include "platform/test_hooks.h"
#include "varnix/command.h"

int main(int argc, char** argv) {
    varnix_ostrel::platform::test_hooks.refuse_unnamed_output = true;
    varnix_ostrel::platform::make_undumpable();
    varnix_ostrel::platform::take_process_arguments(argc, argv);
    return run_varnix(argc, argv);
}
