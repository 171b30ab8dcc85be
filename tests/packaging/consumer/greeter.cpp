// A small program on the installed argument library: it parses its command line and prints
// what it got, so a test can tell that parsing, messages and the exit paths all work.
#include <cstdio>

#include "cmdline/cmd_arg.h"
#include "cmdline/cmd_line.h"
#include "cmdline/cmd_lists.h"

int main(int argc, char** argv) {
    CmdArgSwitch loud('l', "loud", "greet loudly.", 0);
    CmdArgText name('n', "name", "who", "whom to greet.", FORM_NEEDED | FORM_VAL_NEEDED);
    CmdArgText place("place", "where they are.", FORM_POSITIONAL | FORM_VAL_NEEDED);
    CmdLine cmd(argv[0], {&loud, &name, &place});
    CmdArgvSource source(argc - 1, argv + 1);
    (void)cmd.parse(source, true);
    std::printf("%s %s in %s\n", loud.value ? "HELLO" : "hello", name.value.text, place.value.text);
    return 0;
}
