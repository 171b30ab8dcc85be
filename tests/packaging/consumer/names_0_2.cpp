// SPDX-License-Identifier: MIT
// A program written for ostrelargs 0.2, with the names of its types that 0.2 gave them. It must
// build without a warning and behave exactly as names_0_1.cpp, the same program with the names
// of 0.1.
#include <cstdio>
#include <string>

#include "cmdline/cmd_arg.h"
#include "cmdline/cmd_line.h"
#include "cmdline/cmd_lists.h"

namespace args = ostrelargs;

namespace {
int quit_status = -1;
int keep_running(int status) {
    quit_status = status;
    return status;
}
}  // namespace

int main(int argc, char** argv) {
    args::CmdArgSwitch loud('l', "loud", "greet loudly.", 0);
    args::CmdArgText name('n', "name", "who", "whom to greet.",
                          args::FORM_NEEDED | args::FORM_VAL_NEEDED);
    args::CmdLine cmd(argv[0], {&loud, &name});
    const args::cmd_quit_handler handler = keep_running;
    cmd.quit_handler = handler;
    const args::cmd_line_option silent = args::CL_SILENT;
    cmd.options |= silent;
    args::CmdArgvSource source(argc - 1, argv + 1);
    const auto status = static_cast<args::cmd_parse_status>(cmd.parse(source, true));

    const args::cmd_arg_seen by_char = args::SEEN_BY_CHAR;
    const args::cmd_parse_mark char_seen = args::MARK_CHAR_SEEN;
    const auto pending = static_cast<args::cmd_pend_state>(cmd.state);
    const args::cmd_text_layout layout = args::TEXT_SYNOPSIS;
    std::string synopsis;
    (void)cmd.arg_syntax(loud, synopsis, cmd.current_syntax(), layout);
    std::printf("%s: status %u%s, loud %s, options %s, %s, synopsis %s, quit %d\n",
                name.value.text ? name.value.text : "nobody", static_cast<unsigned>(status),
                status == args::FAIL_ABSENT_ARG ? " (absent)" : "",
                (loud.seen & by_char) != 0 ? "by char" : "not by char",
                (cmd.marks & char_seen) != 0 ? "seen" : "not seen",
                pending == args::PEND_NONE ? "nothing pending" : "pending", synopsis.c_str(),
                quit_status);
    const args::cmd_usage_level level = args::SHOW_SYNOPSIS;
    cmd.usage(level);
    return 0;
}
