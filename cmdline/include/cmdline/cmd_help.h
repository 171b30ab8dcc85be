// SPDX-License-Identifier: MIT
// The built-in help arguments every CmdLine carries: '?' and 'H' ("Help"), which print the full
// usage and end the program.
#pragma once

#include <iosfwd>

#include "cmdline/cmd_arg.h"
#include "cmdline/cmd_cxx17.h"
#include "cmdline/cmd_lists.h"

namespace ostrelargs {

class CmdArgHelp : public CmdArg {
  public:
    // Syntax 0; a null `out` means standard output.
    CmdArgHelp(char opt_char, const char* keyword, const char* description, std::ostream* out);

    // Prints cmd's usage at SHOW_ALL on `out` and calls cmd.quit(1); if a quit handler
    // returns, the result is 0 and `cursor` is not moved.
    [[nodiscard]] int compile(const char*& cursor, CmdLine& cmd) override;

    std::ostream* out;  // borrowed
};

// The two process-wide help descriptors, made on first use and destroyed at process exit in the
// reverse order of construction.
CmdArgHelp& help_arg_question();
CmdArgHelp& help_arg_help();

}  // namespace ostrelargs
