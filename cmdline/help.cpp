// SPDX-License-Identifier: MIT
// The built-in help arguments and the default group that carries them in every CmdLine.
#include <iostream>

#include "cmdline/cmd_help.h"
#include "cmdline/cmd_internal.h"
#include "cmdline/cmd_line.h"

namespace ostrelargs {

CmdArgHelp::CmdArgHelp(char opt_c, const char* kw, const char* desc, std::ostream* stream)
    : CmdArg(opt_c, kw, desc, 0), out(stream != nullptr ? stream : &std::cout) {}

int CmdArgHelp::compile(const char*& /*cursor*/, CmdLine& cmd) {
    cmd.usage(*out, SHOW_ALL);
    cmd.quit(1);
    return 0;
}

// Function-local statics: each is built once, on first use, and destroyed at exit in the
// reverse order of construction. The leading ';' keeps both out of the usage listing.
CmdArgHelp& help_arg_question() {
    static CmdArgHelp arg('?', "?", "; print usage and exit.", nullptr);
    return arg;
}

CmdArgHelp& help_arg_help() {
    static CmdArgHelp arg('H', "Help", "; print usage and exit.", nullptr);
    return arg;
}

CmdArgGroup* new_default_group() {
    auto* group = new CmdArgGroup;
    group->append(&help_arg_question());
    group->append(&help_arg_help());
    return group;
}

}  // namespace ostrelargs
