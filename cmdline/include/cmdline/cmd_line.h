// SPDX-License-Identifier: MIT
// The CmdLine object: holds a program's descriptors, parses token sources into them, prints the
// usage text, prompts for missing required arguments and writes every message about the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "cmdline/cmd_arg.h"
#include "cmdline/cmd_cxx17.h"
#include "cmdline/cmd_lists.h"

namespace ostrelargs {

// Pending-value state: bit 0x02 says a descriptor waits, bit 0x01 that its value is mandatory.
enum cmd_pend_state : unsigned {
    PEND_NONE = 0,
    PEND_OPTIONAL = 2,
    PEND_REQUIRED = 3,
};

// What the current parse has seen; cleared at the start of a parse.
enum cmd_parse_mark : unsigned {
    MARK_OPTS_ENDED = 0x01,   // every further token is positional
    MARK_CHAR_SEEN = 0x02,    // a token with option characters was seen
    MARK_WORD_SEEN = 0x04,    // a keyword token was seen
    MARK_RETRY = 0x08,        // an unknown option is being retried in the other form
    MARK_LATE_OPTION = 0x10,  // a token refused as a second value looked like an option
    MARK_EXPLAINED = 0x20,    // a message said what to do instead (under CL_HINTS)
};

// Settings that survive parses; the constructor sets CL_POS_ENDS_OPTS alone.
enum cmd_line_option : unsigned {
    CL_FOLD_CASE = 0x0001,      // option characters match regardless of case
    CL_ASK_MISSING = 0x0002,    // prompt for missing required arguments
    CL_KEEP_GOING = 0x0004,     // faults other than a missing argument neither quit nor stop
    CL_POS_ENDS_OPTS = 0x0008,  // the first positional argument ends option processing
    CL_CHARS_ONLY = 0x0010,     // "--word" is no keyword
    CL_WORDS_ONLY = 0x0020,     // "-word" is a keyword too
    CL_COPY_VALUES = 0x0040,    // token text is temporary: values taken from it are copied
    CL_SILENT = 0x0080,         // no error messages are written
    CL_NO_FALLBACK = 0x0100,    // unknown options are not retried in the other form
    CL_PLUS_WORDS = 0x0200,     // "+word" is a keyword too
    // An unknown keyword gets one line, with "did you mean --word?" when a keyword is within two
    // edits of it; after a message that says what to do instead, the parse of the rest writes
    // nothing more (its status bits are set as usual).
    CL_HINTS = 0x0400,
};

// Status bits of a parse; PARSE_OK means nothing went wrong.
enum cmd_parse_status : unsigned {
    PARSE_OK = 0,
    FAIL_ABSENT_ARG = 0x001,    // a required argument is missing, or prompting for it failed
    FAIL_ABSENT_VAL = 0x002,    // a required value is missing
    FAIL_NOT_JOINED = 0x004,    // the value had to be in the same token
    FAIL_NOT_APART = 0x008,     // the value had to be in a separate token
    FAIL_AMBIG_WORD = 0x010,    // a keyword abbreviation fits several keywords
    FAIL_UNKNOWN_CHAR = 0x020,  // an option character matches no descriptor
    FAIL_UNKNOWN_WORD = 0x040,  // a keyword matches no descriptor
    FAIL_REJECTED_VAL = 0x080,  // a descriptor's compile rejected its value
    FAIL_SURPLUS = 0x100,       // a positional token found no descriptor to take it
    FAIL_SECOND_VALUE = 0x200,  // a positional token came after a one_value descriptor's value
};

// How descriptors are written in the usage text.
enum CmdLineSyntax : unsigned {
    SYNTAX_CHARS = 0,  // -c
    SYNTAX_WORDS = 1,  // --word
    SYNTAX_BOTH = 2,   // -c|--word
};

// How much usage text is printed.
enum cmd_usage_level : int {
    SHOW_NOTHING = 0,
    SHOW_SYNOPSIS = 1,
    SHOW_ALL = 2,
    SHOW_PER_ENV = 3,  // take the level from USAGE_LEVEL
};

// Layouts of arg_syntax: the listing (also used in messages) and the synopsis, which brackets an
// argument that is not required and adds " ..." after a list's value name.
enum cmd_text_layout : int {
    TEXT_LISTING = 1,
    TEXT_SYNOPSIS = 2,
};

using cmd_quit_handler = int (*)(int);

// What the descriptor list of the CmdLine constructor may hold, checked at compile time.
namespace cmd_list_detail {

// 0 and NULL are numbers (int, long) to a template; only they may stand for the end.
template <typename T>
constexpr bool is_number() {
    return std::is_integral_v<T> && !std::is_same_v<T, bool>;
}

template <typename T>
constexpr bool is_list_entry() {
    return std::is_convertible_v<T, CmdArg*> || is_number<T>();
}

template <typename... Args>
constexpr bool ends_with_null() {
    if constexpr (sizeof...(Args) == 0) {
        return false;
    } else {
        using last_arg = std::tuple_element_t<sizeof...(Args) - 1, std::tuple<Args...>>;
        return std::is_same_v<last_arg, std::nullptr_t> || is_number<last_arg>();
    }
}

template <typename... Args>
constexpr bool numbers_only_last() {
    constexpr bool numbers[] = {is_number<Args>()..., false};
    for (std::size_t i = 0; i + 1 < sizeof...(Args); ++i) {
        if (numbers[i]) return false;
    }
    return true;
}

template <typename T>
CmdArg* as_descriptor(T entry) {
    if constexpr (is_number<T>()) {
        return nullptr;
    } else {
        return entry;
    }
}

template <typename T>
bool is_nonzero_number(T entry) {
    if constexpr (is_number<T>()) {
        return entry != 0;
    } else {
        return false;
    }
}

}  // namespace cmd_list_detail

// The fields are open: `options`, `description`, `err_stream` and `quit_handler` may be set by
// the program between construction and parsing; the rest belongs to the library. The CmdLine
// owns `prog_name` and `groups`; it borrows every descriptor, `description`, the error stream
// and the handler.
class CmdLine {
  public:
    // CmdLine cmd(argv[0], &a, &b, nullptr): the descriptors in order, ended by a null pointer,
    // written nullptr, NULL or 0. The end is checked at compile time, so nothing can read past
    // it; descriptors after a null pointer inside the list are ignored. A number other than 0 at
    // the end ends the list too, and is reported on standard error as a faulty declaration is.
    template <typename... Args,
              std::enable_if_t<(cmd_list_detail::is_list_entry<Args>() && ...), int> = 0>
    explicit CmdLine(const char* argv0, Args... args)
        : CmdLine(argv0, {cmd_list_detail::as_descriptor(args)...}) {
        static_assert(cmd_list_detail::ends_with_null<Args...>(),
                      "end the descriptor list with nullptr, NULL or 0");
        static_assert(cmd_list_detail::numbers_only_last<Args...>(),
                      "only the end of the descriptor list may be written as a number");
        if ((cmd_list_detail::is_nonzero_number(args) || ...)) report_list_end();
    }
    // CmdLine cmd(argv[0], {&a, &b}), or from a vector built at run time: the descriptors in
    // order. No end is needed; a null entry ends the list as above.
    CmdLine(const char* argv0, std::initializer_list<CmdArg*> args);
    CmdLine(const char* argv0, const std::vector<CmdArg*>& args);

    CmdLine(const CmdLine&) = delete;
    CmdLine& operator=(const CmdLine&) = delete;
    virtual ~CmdLine();

    // --- the object (cmd_line.cpp) ---

    // prog_name becomes prog_basename(argv0), or that of "<unknown-program>" for null.
    void set_prog_name(const char* argv0);
    // err_stream (standard error when null), after writing "prog_name: " when prog_name is not
    // empty. Callers test CL_SILENT themselves.
    std::ostream& error_stream();
    // Calls quit_handler and returns its result; without one, ends the process with exit_status.
    int quit(int exit_status);
    // "-" under CL_WORDS_ONLY, else "+" under CL_PLUS_WORDS, else "--": the prefix written in
    // front of a keyword, chosen by the options alone.
    [[nodiscard]] const char* keyword_prefix() const;

    // --- the parser (parser.cpp) ---

    // Feeds every token of `source`; with `whole`, starts and finishes the parse around it.
    unsigned parse(CmdArgSource& source, bool whole);
    unsigned start_parse();
    // Settles a pending value, says why a one_value descriptor refused tokens, checks for
    // missing arguments; on faults prints the usage at SHOW_PER_ENV on the error stream and
    // calls quit(2).
    unsigned finish_parse();
    unsigned parse_token(const char* token);
    // Handlers for the token after its prefix; each returns the status bits of its own faults.
    unsigned parse_chars(const char* text);
    unsigned parse_word(const char* text);
    unsigned parse_value(const char* text);
    void settle_pending();

    // --- the usage printer (usage.cpp) ---

    std::ostream& usage(std::ostream& stream, int level);
    // On err_stream, or standard error when that is null.
    std::ostream& usage(int level);
    [[nodiscard]] CmdLineSyntax current_syntax() const;
    // Writes the "Usage: " line; returns the width of the widest listing text.
    unsigned print_synopsis(CmdLineSyntax syntax, std::ostream& stream, unsigned width) const;
    void print_arg_list(CmdLineSyntax syntax, std::ostream& stream, unsigned width,
                        unsigned widest) const;
    // Replaces `buf` with the text of `arg` in `layout`; returns its length, 0 when the
    // descriptor is not shown in this syntax. The text is as long as it needs to be.
    std::size_t arg_syntax(const CmdArg& arg, std::string& buf, CmdLineSyntax syntax,
                           cmd_text_layout layout) const;

    // --- prompting (prompt.cpp) ---

    // Reports every required descriptor not given and may prompt for it; returns status.
    unsigned check_missing();
    // 0 when a value (for a list: every value up to a blank line) was accepted, else 1. Where
    // the descriptor's confirm_when says so, each reply is asked for again ("Enter NAME again: ")
    // and two different replies give 1 with the message "error - the two NAME replies differ!".
    int prompt_for(CmdArg& arg);

    // --- lookup (lookup.cpp) ---

    // The first descriptor in search order with option character c (folded under CL_FOLD_CASE).
    [[nodiscard]] CmdArg* find_by_char(char c) const;
    // The descriptor whose keyword is `typed` (its first `len` characters, no limit when 0) or
    // its single abbreviation; null with `ambiguous` set when two abbreviations meet first.
    [[nodiscard]] CmdArg* find_by_word(const char* typed, unsigned len, bool& ambiguous) const;
    // The first positional descriptor not yet given, else the last one that took a token.
    [[nodiscard]] CmdArg* find_positional() const;
    // Writes `msg`, a blank and the descriptor's name through error_stream(); the caller ends
    // the line.
    std::ostream& arg_error(const char* msg, const CmdArg& arg);
    // The one way a value reaches arg.compile: counts the call, records acceptance in `seen`
    // and `seen_at`, and moves the pending state on when value text was consumed.
    [[nodiscard]] int compile_value(CmdArg& arg, const char*& cursor);

    unsigned state : 8;             // cmd_pend_state
    unsigned marks : 8;             // cmd_parse_mark bits
    unsigned options : 16;          // cmd_line_option bits
    std::uint16_t status;           // cmd_parse_status bits of the current parse
    int compile_count;              // compile calls made in the current parse
    char* prog_name;                // owned
    const char* description;        // borrowed; printed at SHOW_ALL
    CmdArg* pending_arg;            // matched last, waits for or may take a value
    CmdGroupList* groups;           // owned: the user group, then the default help group
    std::ostream* err_stream;       // borrowed; null means standard error
    cmd_quit_handler quit_handler;  // called by quit instead of ending the process
    CmdArg* refused_by;             // the one_value descriptor that refused a token in this parse
    unsigned pending_seen = 0;      // `seen` of pending_arg from before the token that named it

  private:
    // Every constructor ends here: the descriptors from `first` up to `last` or a null entry.
    CmdLine(const char* argv0, CmdArg* const* first, CmdArg* const* last);
    // The message for a list that ends in a number other than 0.
    static void report_list_end();
};

// The names of 0.1, kept for one release so that programs written for them still build; the
// compiler warns where one is used.
using CmdPendState [[deprecated("renamed cmd_pend_state in 0.2")]] = cmd_pend_state;
using CmdParseMark [[deprecated("renamed cmd_parse_mark in 0.2")]] = cmd_parse_mark;
using CmdLineOption [[deprecated("renamed cmd_line_option in 0.2")]] = cmd_line_option;
using CmdParseStatus [[deprecated("renamed cmd_parse_status in 0.2")]] = cmd_parse_status;
using CmdUsageLevel [[deprecated("renamed cmd_usage_level in 0.2")]] = cmd_usage_level;
using CmdTextLayout [[deprecated("renamed cmd_text_layout in 0.2")]] = cmd_text_layout;
using CmdQuitHandler [[deprecated("renamed cmd_quit_handler in 0.2")]] = cmd_quit_handler;

}  // namespace ostrelargs
