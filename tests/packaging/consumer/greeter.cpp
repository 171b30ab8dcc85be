// SPDX-License-Identifier: MIT
// A small program on the installed argument library: it parses its command line and prints
// what it got, so a test can tell that parsing, messages and the exit paths all work.
#include <cstdio>

#include "cmdline/cmd_arg.h"
#include "cmdline/cmd_line.h"
#include "cmdline/cmd_lists.h"

namespace args = ostrelargs;

int main(int argc, char** argv) {
    args::CmdArgSwitch loud('l', "loud", "greet loudly.", 0);
    args::CmdArgText name('n', "name", "who", "whom to greet.",
                          args::FORM_NEEDED | args::FORM_VAL_NEEDED);
    args::CmdArgText place("place", "where they are.",
                           args::FORM_POSITIONAL | args::FORM_VAL_NEEDED);
    args::CmdLine cmd(argv[0], {&loud, &name, &place});
    args::CmdArgvSource source(argc - 1, argv + 1);
    (void)cmd.parse(source, true);
    std::printf("%s %s in %s\n", loud.value ? "HELLO" : "hello", name.value.text, place.value.text);
    return 0;
}
