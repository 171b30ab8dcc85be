// SPDX-License-Identifier: MIT
// varnix: encrypts one file into another with AES-CBC and ciphertext stealing, and back.
#include "platform/command_line.h"
#include "platform/secret_memory.h"
#include "varnix/command.h"

int main(int argc, char** argv) {
    // Before any key is read: no crash dump holds it, and (Linux) no other process reads it here.
    platform::make_undumpable();
    // On Windows the arguments as the UTF-16 command line has them, so any name or key arrives.
    platform::take_process_arguments(argc, argv);
    return run_varnix(argc, argv);
}
