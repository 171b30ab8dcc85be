// SPDX-License-Identifier: MIT
// Inside the argument library: the list links, the helpers of the parser, the usage printer and
// prompting, the one walk over a CmdLine's descriptors and the one way to write a message that
// CL_SILENT silences. Not installed: the library's sources and its tests use it.
#pragma once

#include <ostream>
#include <sstream>
#include <string>

#include "cmdline/cmd_arg.h"
#include "cmdline/cmd_help.h"
#include "cmdline/cmd_line.h"
#include "cmdline/cmd_lists.h"

namespace ostrelargs {

struct CmdPtrLink {
    CmdPtrLink* next;
    void* item;  // never null
};

// A new group (owns_items clear) holding the '?' and then the 'H' descriptor.
[[nodiscard]] CmdArgGroup* new_default_group();

// The program name from a path: after the last '/' or '\\', cut at the last '.'. A new string
// (free with delete[]), or null for a null path.
[[nodiscard]] char* prog_basename(const char* path);

// SHOW_NOTHING, SHOW_SYNOPSIS or SHOW_ALL from the environment variable USAGE_LEVEL.
[[nodiscard]] int env_usage_level();

// Writes `title` left-aligned in a field of `title_width` after `indent` blanks, and `text`
// word-wrapped to `width` to its right. Either text may be null.
void print_paragraph(std::ostream& stream, unsigned width, unsigned indent, const char* title,
                     unsigned title_width, const char* text);

// 2 when `typed` is `full`, 1 when it is a shorter beginning of it, else 0; letter case is
// ignored, and only the first `len` characters of `typed` count (no limit when 0).
[[nodiscard]] int match_word(const char* full, const char* typed, unsigned len);

// Writes `prompt` on standard error and reads one line from standard input, without its line
// feed; empty at the end of the input. A line is taken whole: nothing of it is left behind to
// become the next reply. With `secret` the reply is not echoed and a line end follows it.
[[nodiscard]] std::string read_reply(const char* prompt, bool secret = false);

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
// The message as the error stream shows it: on a terminal (standard error, the default stream),
// control characters and bytes that are not UTF-8 in a quoted token are escaped, so a token
// cannot drive the terminal; elsewhere the message is byte for byte as composed.
std::string shown_in_messages(const CmdLine& cmd, const std::string& message);

// Whether messages about the input are written: not under CL_SILENT, nor under CL_HINTS once a
// message has said what to do instead (what a parse of the rest adds would only mislead).
inline bool reporting(const CmdLine& cmd) {
    if (cmd.options & CL_SILENT) return false;
    return !((cmd.options & CL_HINTS) && (cmd.marks & MARK_EXPLAINED));
}

template <typename... Parts>
void report(CmdLine& cmd, const Parts&... parts) {
    if (!reporting(cmd)) return;
    std::ostringstream message;
    (message << ... << parts);
    cmd.error_stream() << shown_in_messages(cmd, message.str()) << std::endl;
}

// A message that says what to do instead; under CL_HINTS the last one of the parse.
template <typename... Parts>
void explain(CmdLine& cmd, const Parts&... parts) {
    report(cmd, parts...);
    cmd.marks |= MARK_EXPLAINED;
}

// The same for a message about a descriptor: arg_error(msg, arg), then ".".
inline void report_arg(CmdLine& cmd, const char* msg, const CmdArg& arg) {
    if (!reporting(cmd)) return;
    cmd.arg_error(msg, arg) << "." << std::endl;
}

}  // namespace ostrelargs
