// SPDX-License-Identifier: MIT
// The CmdLine object itself: construction with its two groups, the program name, the prefixed
// error stream and quitting.
#include "cmdline/cmd_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "cmdline/cmd_help.h"
#include "cmdline/cmd_internal.h"
#include "platform/shown_text.h"

namespace ostrelargs {

// Builds and tears down a CmdLine and provides what its messages need: a program name, an error
// stream that starts with it, and a keyword prefix. The list constructors reduce their input to a
// pointer range and delegate to the private one, which fills the program's group and then adds the
// help group. The name is an owned heap string, replaced by set_prog_name and freed by the
// destructor.
CmdLine::CmdLine(const char* argv0, std::initializer_list<CmdArg*> args)
    : CmdLine(argv0, args.begin(), args.end()) {}

CmdLine::CmdLine(const char* argv0, const std::vector<CmdArg*>& args)
    : CmdLine(argv0, args.data(), args.data() + args.size()) {}

CmdLine::CmdLine(const char* argv0, CmdArg* const* first, CmdArg* const* last)
    : state(PEND_NONE),
      marks(0),
      options(CL_POS_ENDS_OPTS),
      status(PARSE_OK),
      compile_count(0),
      prog_name(nullptr),
      description(nullptr),
      pending_arg(nullptr),
      groups(nullptr),
      err_stream(nullptr),
      quit_handler(nullptr),
      refused_by(nullptr) {
    // Relies on prog_name already being null, because set_prog_name frees the old name.
    set_prog_name(argv0);
    groups = new CmdGroupList;
    // Lets the destructor's single delete of the list release both groups as well.
    groups->owns_items = true;
    auto* user_group = new CmdArgGroup;
    groups->append(user_group);
    // A null entry ends the list early, so {&a, nullptr, &b} registers only a.
    for (; first != last && *first != nullptr; ++first) user_group->append(*first);
    // Behind the program's own group, so every search finds the program's descriptors first.
    groups->append(new_default_group());
}

void CmdLine::report_list_end() {
    std::cerr << "*** Error: the descriptor list ends in a number other than 0.\n"
              << "\t(error occurred in CmdLine constructor)" << std::endl;
}

CmdLine::~CmdLine() {
    delete groups;
    delete[] prog_name;
}

void CmdLine::set_prog_name(const char* argv0) {
    // Make the new name before freeing the old: argv0 may be prog_name itself.
    char* name = prog_basename(argv0 != nullptr ? argv0 : "<unknown-program>");
    delete[] prog_name;
    prog_name = name;
}

char* prog_basename(const char* path) {
    if (path == nullptr) return nullptr;
    const char* slash = std::strrchr(path, '/');
    const char* backslash = std::strrchr(path, '\\');
    const char* separator = slash;
    // The later separator wins, so "C:\bin/app.exe" gives "app.exe" before the extension is cut.
    if (backslash != nullptr && (separator == nullptr || backslash > separator)) {
        separator = backslash;
    }
    const char* start = separator != nullptr ? separator + 1 : path;
    const std::size_t length = std::strlen(start);
    char* name = new char[length + 1];
    std::memcpy(name, start, length + 1);
    // Only the last dot counts: "app.tar.gz" becomes "app.tar", while ".app" becomes empty and
    // error_stream then writes no prefix.
    if (char* dot = std::strrchr(name, '.')) *dot = '\0';
    return name;
}

std::string shown_in_messages(const CmdLine& cmd, const std::string& message) {
    // A stream other than std::cerr gets the message unchanged.
    if (cmd.err_stream != nullptr && cmd.err_stream != &std::cerr) return message;
    return platform::shown_text(stderr, message.c_str());
}

std::ostream& CmdLine::error_stream() {
    std::ostream& stream = err_stream != nullptr ? *err_stream : std::cerr;
    if (prog_name != nullptr && *prog_name != '\0') stream << prog_name << ": ";
    return stream;
}

int CmdLine::quit(int exit_status) {
    // A handler may return, so callers must cope with execution continuing after quit.
    if (quit_handler != nullptr) return quit_handler(exit_status);
    std::exit(exit_status);
}

const char* CmdLine::keyword_prefix() const {
    // Tested first, so "-" wins when both options are set.
    if (options & CL_WORDS_ONLY) return "-";
    if (options & CL_PLUS_WORDS) return "+";
    return "--";
}

}  // namespace ostrelargs
