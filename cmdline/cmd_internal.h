// Inside the argument library: the one walk over a CmdLine's descriptors and the one way to
// write a message that CL_SILENT silences. Not installed; the library's sources alone use it.
#pragma once

#include <ostream>

#include "cmdline/cmd_arg.h"
#include "cmdline/cmd_line.h"
#include "cmdline/cmd_lists.h"

// Calls visit(arg) for each descriptor of `group` in order until visit returns true; returns the
// descriptor it stopped at, or null when it went through all.
template <typename Visit>
CmdArg* for_each_arg(const CmdArgGroup& group, Visit visit) {
    CmdArgGroupWalk walk(group);
    while (CmdArg* arg = walk.next()) {
        if (visit(*arg)) return arg;
    }
    return nullptr;
}

// The same over every group of `groups` in order: the search order of every lookup.
template <typename Visit>
CmdArg* for_each_arg(const CmdGroupList& groups, Visit visit) {
    CmdGroupListWalk group_walk(groups);
    while (CmdArgGroup* group = group_walk.next()) {
        if (CmdArg* stop = for_each_arg(*group, visit)) return stop;
    }
    return nullptr;
}

// Writes `parts` through cmd.error_stream(), then a line end and a flush; nothing at all, not
// even the program name, under CL_SILENT. The prompts are no such message: they are written
// regardless.
template <typename... Parts>
void report(CmdLine& cmd, const Parts&... parts) {
    if (cmd.options & CL_SILENT) return;
    (cmd.error_stream() << ... << parts) << std::endl;
}

// The same for a message about a descriptor: arg_error(msg, arg), then ".".
inline void report_arg(CmdLine& cmd, const char* msg, const CmdArg& arg) {
    if (cmd.options & CL_SILENT) return;
    cmd.arg_error(msg, arg) << "." << std::endl;
}
