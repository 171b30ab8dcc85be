// SPDX-License-Identifier: MIT
// What the two argument-library targets share: captured standard streams, a quit handler that
// returns, kinds that keep lists and that reject values, an environment chosen by the input, and
// a pass of the usage printer over every syntax, level and layout with its own consistency checks.
#pragma once

#include <stdlib.h>  // setenv, unsetenv
#include <unistd.h>  // isatty

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cmdline/cmd_arg.h"
#include "cmdline/cmd_line.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_target.h"

using namespace ostrelargs;  // the argument library under test

// Sends std::cout and std::cerr into strings for its lifetime. Should the library end the
// process meanwhile (its exit on an internal fault), what it wrote is put out first, so the
// report shows why.
class captured_output {
  public:
    captured_output()
        : saved_out_(std::cout.rdbuf(out_.rdbuf())), saved_err_(std::cerr.rdbuf(err_.rdbuf())) {
        static const bool registered = std::atexit(dump_active) == 0;
        (void)registered;
        active() = this;
    }
    ~captured_output() {
        active() = nullptr;
        std::cout.rdbuf(saved_out_);
        std::cerr.rdbuf(saved_err_);
    }
    captured_output(const captured_output&) = delete;
    captured_output& operator=(const captured_output&) = delete;

    [[nodiscard]] std::string out() const { return out_.str(); }
    [[nodiscard]] std::string err() const { return err_.str(); }

  private:
    static captured_output*& active() {
        static captured_output* current = nullptr;
        return current;
    }
    static void dump_active() {
        const captured_output* c = active();
        if (c == nullptr) return;
        const std::string text = c->err_.str();
        std::fprintf(stderr, "--- standard error of the interrupted run:\n%s\n", text.c_str());
        std::fflush(stderr);
    }

    std::ostringstream out_;
    std::ostringstream err_;
    std::streambuf* saved_out_;
    std::streambuf* saved_err_;
};

// quit() comes back here instead of ending the process; the library allows a handler to return.
struct quit_record {
    int calls = 0;
    int with_1 = 0;
    int with_2 = 0;
};

inline quit_record& quits() {
    static quit_record record;
    return record;
}

inline int record_quit(int status) {
    quit_record& q = quits();
    ++q.calls;
    if (status == 1) ++q.with_1;
    if (status == 2) ++q.with_2;
    return status;
}

// Prompting reads standard input only on a terminal; never let a run wait for a typist.
inline void keep_stdin_off_terminal() {
    if (::isatty(0) == 0) return;
    // Should the reopening fail, freopen has closed stdin all the same, which serves as well.
    [[maybe_unused]] std::FILE* reopened = std::freopen("/dev/null", "r", stdin);
}

// USAGE_LEVEL and PROMPT_USER, as one input byte chooses them.
inline void choose_environment(std::uint8_t choice) {
    static const char* const levels[] = {nullptr, "", "0", "1", "2", "0x1", "-1", "abc"};
    const char* level = levels[choice & 7];
    if (level == nullptr) {
        ::unsetenv("USAGE_LEVEL");
    } else {
        ::setenv("USAGE_LEVEL", level, 1);
    }
    if (choice & 8) {
        ::setenv("PROMPT_USER", "1", 1);
    } else {
        ::unsetenv("PROMPT_USER");
    }
}

// A list kind: every accepted value is kept, in order.
class fuzz_list : public CmdArgTextBase {
  public:
    using CmdArgTextBase::CmdArgTextBase;

    [[nodiscard]] int compile(const char*& cursor, CmdLine& cmd) override {
        CmdTextValue one;
        const int result = compile_text(cursor, cmd, one);
        if (one.text != nullptr) items.emplace_back(one.text);
        return result;
    }

    std::vector<std::string> items;
};

// A number kind that takes the leading digits and leaves the rest of the token to the parser; it
// rejects text without digits, and rejects after consuming when the digits end in '!', so the
// parser meets every combination of moved and rejected.
class fuzz_number : public CmdArg {
  public:
    using CmdArg::CmdArg;

    [[nodiscard]] int compile(const char*& cursor, CmdLine& cmd) override {
        if (cursor == nullptr) return 0;
        const char* p = cursor;
        unsigned long value = 0;
        while (*p >= '0' && *p <= '9') {
            value = (value * 10 + static_cast<unsigned long>(*p - '0')) % 1000003;
            ++p;
        }
        if (p == cursor) {
            if (!(cmd.options & CL_SILENT)) {
                cmd.error_stream() << "not a number: \"" << cursor << "\"." << std::endl;
            }
            return 1;
        }
        values.push_back(value);
        const bool refused = *p == '!';
        if (refused) ++p;
        cursor = *p == '\0' ? nullptr : p;
        return refused ? 1 : 0;
    }

    std::vector<unsigned long> values;
};

// The state a finished whole parse must leave behind, whatever the tokens were.
inline void check_after_parse(const CmdLine& cmd, const std::vector<CmdArg*>& user_args,
                              int quits_with_2_before) {
    FUZZ_CHECK(cmd.state == PEND_NONE);
    FUZZ_CHECK((cmd.status & ~0x3FFu) == 0);
    // A later value is refused only by a descriptor that takes one, and is then named.
    if (cmd.status & FAIL_SECOND_VALUE) {
        FUZZ_CHECK(cmd.refused_by != nullptr && cmd.refused_by->one_value);
    }
    const bool must_quit = (cmd.status & FAIL_ABSENT_ARG) != 0 ||
                           (cmd.status != PARSE_OK && !(cmd.options & CL_KEEP_GOING));
    FUZZ_CHECK((quits().with_2 - quits_with_2_before) == (must_quit ? 1 : 0));
    for (const CmdArg* arg : user_args) {
        FUZZ_CHECK((arg->seen & 0xC0u) == 0);
        const unsigned how = arg->seen & (SEEN_BY_CHAR | SEEN_BY_WORD | SEEN_BY_POS);
        FUZZ_CHECK((how & (how - 1)) == 0);
        if (arg->is_note()) FUZZ_CHECK(arg->seen == 0);
        // A parse reported as clean has every required argument.
        if (cmd.status == PARSE_OK && !arg->is_note() && (arg->form & FORM_NEEDED)) {
            FUZZ_CHECK((arg->seen & SEEN_ARG) != 0);
        }
    }
}

// Every usage path over the parsed (or unparsed) object, checked against itself: arg_syntax
// reports the length it wrote, and the synopsis reports the widest listing text.
inline void exercise_usage(CmdLine& cmd, const std::vector<CmdArg*>& all_args, unsigned width,
                           int odd_level) {
    std::ostringstream sink;
    const int levels[] = {SHOW_NOTHING, SHOW_SYNOPSIS, SHOW_ALL, SHOW_PER_ENV, odd_level};
    for (const int level : levels) {
        cmd.usage(sink, level);
    }
    cmd.usage(SHOW_ALL);
    {
        std::ostringstream nothing;
        cmd.usage(nothing, SHOW_NOTHING);
        FUZZ_CHECK(nothing.str().empty());
    }
    std::string buf;
    for (const CmdLineSyntax syntax : {SYNTAX_CHARS, SYNTAX_WORDS, SYNTAX_BOTH}) {
        const unsigned widest = cmd.print_synopsis(syntax, sink, width);
        cmd.print_arg_list(syntax, sink, width, widest);
        unsigned expected_widest = 0;
        for (const CmdArg* arg : all_args) {
            for (const cmd_text_layout layout : {TEXT_LISTING, TEXT_SYNOPSIS}) {
                const std::size_t n = cmd.arg_syntax(*arg, buf, syntax, layout);
                FUZZ_CHECK(n == buf.size());
            }
            if ((arg->form & FORM_UNLISTED) ||
                cmd.arg_syntax(*arg, buf, syntax, TEXT_SYNOPSIS) == 0) {
                continue;
            }
            expected_widest =
                std::max(expected_widest,
                         static_cast<unsigned>(cmd.arg_syntax(*arg, buf, syntax, TEXT_LISTING)));
        }
        FUZZ_CHECK(widest == expected_widest);
    }
}
