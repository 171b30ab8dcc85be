// SPDX-License-Identifier: MIT
// The parser: classifies each token, hands value text to the descriptor it names, and at the end
// of a whole parse settles what is pending, checks for missing arguments and quits on faults.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "cmdline/cmd_internal.h"
#include "cmdline/cmd_line.h"
#include "platform/command_line.h"

namespace ostrelargs {

namespace {

constexpr unsigned pend_waits = 0x02;
constexpr unsigned pend_mandatory = 0x01;

[[noreturn]] void internal_error() {
    // Written whatever the options say: the parser can no longer trust its own state.
    std::cerr << "*** Internal error in class CmdLine.\n"
              << "\tparse-state is inconsistent with last-matched-arg." << std::endl;
    std::exit(127);
}

bool is_separator(char c) {
    return c == ':' || c == '=';
}

// The option character and its joined value up to a ':' or '=' ("key" of -key=TEXT) when they
// spell a beginning of the descriptor's keyword: a keyword typed with one dash, whose rest would
// silently become the value. Empty otherwise.
std::string keyword_with_one_dash(const CmdArg& arg, char typed, const char* value) {
    std::string word(1, typed);
    word.append(value, std::strcspn(value, ":="));
    if (arg.keyword == nullptr || match_word(arg.keyword, word.c_str(), 0) == 0) return {};
    return word;
}

// What an option token does once its descriptor is found, the same for an option character and
// a keyword: the value it needs is joined, comes in the next token or is missing. `typed` is the
// option character as the user typed it, or 0 for a keyword; `value` the text after the option
// in its token, and `joined` whether there is any. Returns the fault bits. `value` is left where
// the token goes on, for further option characters: null when nothing of it is left for them.
unsigned take_option_value(CmdLine& cmd, CmdArg& arg, char typed, const char*& value, bool joined) {
    const unsigned saved_seen = arg.seen;
    arg.seen = typed != '\0' ? SEEN_BY_CHAR : SEEN_BY_WORD;
    const auto name = [&] {
        return typed != '\0' ? std::string("-") + typed
                             : std::string(cmd.keyword_prefix()) + arg.keyword;
    };
    const bool takes_value = arg.takes_value();
    if (takes_value && joined && typed != '\0' && arg.secret && !(arg.form & FORM_VAL_APART)) {
        // Quoted up to a separator only: what follows one would be the secret itself.
        const std::string typo = keyword_with_one_dash(arg, typed, value);
        if (!typo.empty()) {
            report(cmd, "\"-", typo, "\" is refused: did you mean ", cmd.keyword_prefix(),
                   arg.keyword, "? To give -", typed, " a value, write it in the next argument.");
            arg.seen = saved_seen;
            value = nullptr;
            return FAIL_REJECTED_VAL;
        }
    }
    if (takes_value && !joined) {
        value = nullptr;
        if ((arg.form & FORM_VAL_JOINED) && (arg.form & FORM_VAL_NEEDED)) {
            report(cmd, "value required in same argument for ", name(), " option.");
            arg.seen = saved_seen;
            return FAIL_ABSENT_VAL | FAIL_NOT_JOINED;
        }
        if (arg.form & FORM_VAL_JOINED) {
            arg.seen |= SEEN_ARG;
            cmd.state = PEND_NONE;
            const char* cursor = nullptr;
            if (cmd.compile_value(arg, cursor) != 0) {
                report_arg(cmd, "bad value for", arg);
                arg.seen = saved_seen;
                return FAIL_REJECTED_VAL;
            }
            return 0;
        }
        arg.seen |= SEEN_ARG;
        cmd.pending_arg = &arg;
        cmd.state = (arg.form & FORM_VAL_NEEDED) ? PEND_REQUIRED : PEND_OPTIONAL;
        return 0;
    }
    if (takes_value && (arg.form & FORM_VAL_APART)) {
        report(cmd, "value required in separate argument for ", name(), " option.");
        arg.seen = saved_seen;
        value = nullptr;
        return FAIL_ABSENT_VAL | FAIL_NOT_APART;
    }
    if (cmd.compile_value(arg, value) != 0) {
        report_arg(cmd, "bad value for", arg);
        // A rejected value leaves the descriptor as it was before this token, as a rejected
        // positional value does; a required one is then still missing.
        arg.seen = saved_seen;
        return FAIL_REJECTED_VAL;
    }
    return 0;
}

}  // namespace

unsigned CmdLine::parse(CmdArgSource& source, bool whole) {
    if (whole) start_parse();
    const unsigned saved_options = options;
    if (source.is_temporary()) options |= CL_COPY_VALUES;
    while (const char* token = source.next_token()) parse_token(token);
    if (source.is_temporary()) options = saved_options;
    if (whole) finish_parse();
    return status;
}

unsigned CmdLine::start_parse() {
    state = PEND_NONE;
    marks = 0;
    status = PARSE_OK;
    compile_count = 0;
    refused_by = nullptr;
    for_each_arg(*groups, [](CmdArg& arg) {
        arg.seen = 0;
        return false;
    });
    return status;
}

unsigned CmdLine::finish_parse() {
    if (err_stream == nullptr) err_stream = &std::cerr;
    settle_pending();
    if (refused_by != nullptr) {
        // One line for all the refused tokens, none of which it quotes: any may be a key.
        const char* name = refused_by->value_name != nullptr ? refused_by->value_name : "";
        if (marks & MARK_LATE_OPTION) {
            report(*this, "options go before the ", name, " argument.");
        } else {
            report(*this, "only one ", name, " argument is taken; for several, run ",
                   prog_name != nullptr ? prog_name : "",
                   " once for each: ", platform::each_file_loop());
        }
    }
    status = static_cast<std::uint16_t>(status | check_missing());
    if ((status & FAIL_ABSENT_ARG) || (status != PARSE_OK && !(options & CL_KEEP_GOING))) {
        usage(*err_stream, SHOW_PER_ENV);
        quit(2);
    }
    return status;
}

unsigned CmdLine::parse_token(const char* token) {
    if (token == nullptr) return status;
    const bool opts_ended = (marks & MARK_OPTS_ENDED) != 0;
    unsigned bits = 0;
    if (state & pend_mandatory) {
        // The awaited value, whatever it looks like.
        bits = parse_value(token);
    } else if (!opts_ended && token[0] == '-' && token[1] != '-' && token[1] != '\0') {
        if (options & CL_WORDS_ONLY) {
            marks |= MARK_WORD_SEEN;
            bits = parse_word(token + 1);
        } else {
            marks |= MARK_CHAR_SEEN;
            bits = parse_chars(token + 1);
        }
    } else if (!opts_ended && !(options & CL_CHARS_ONLY) &&
               ((token[0] == '-' && token[1] == '-' && token[2] != '\0') ||
                ((options & CL_PLUS_WORDS) && token[0] == '+' && token[1] != '\0'))) {
        marks |= MARK_WORD_SEEN;
        bits = parse_word(token + (token[0] == '+' ? 1 : 2));
    } else if (!opts_ended && std::strcmp(token, "--") == 0) {
        marks |= MARK_OPTS_ENDED;
        settle_pending();
        return status;
    } else {
        bits = parse_value(token);
    }
    status = static_cast<std::uint16_t>(status | bits);
    return status;
}

unsigned CmdLine::parse_chars(const char* text) {
    unsigned result = 0;
    const char* const start = text;
    settle_pending();
    while (text != nullptr && *text != '\0') {
        const char c = *text;
        CmdArg* arg = find_by_char(c);
        // A keyword that no descriptor has (--keys, --kez) is a typo, not a secret and its value.
        if (arg != nullptr && (marks & MARK_RETRY) && arg->secret && arg->takes_value()) {
            return result | FAIL_UNKNOWN_CHAR;
        }
        if (arg == nullptr) {
            if (marks & MARK_RETRY) {
                // A keyword retried as characters: its own caller reports an unknown first one.
                if (text == start) return FAIL_UNKNOWN_CHAR;
            } else if (!(options & CL_NO_FALLBACK)) {
                marks |= MARK_RETRY;
                const unsigned word_bits = parse_word(text);
                marks &= ~static_cast<unsigned>(MARK_RETRY);
                result |= word_bits;
                if (word_bits != FAIL_UNKNOWN_WORD) return result;
            }
            report(*this, "unknown option \"-", c, "\".");
            result |= FAIL_UNKNOWN_CHAR;
            ++text;
            continue;
        }
        ++text;
        result |= take_option_value(*this, *arg, c, text, *text != '\0');
    }
    return result;
}

unsigned CmdLine::parse_word(const char* text) {
    settle_pending();

    const char* separator = std::strpbrk(text, ":=");
    const char* value = nullptr;
    unsigned len = UINT_MAX;
    if (separator != nullptr) {
        len = static_cast<unsigned>(separator - text);
        value = separator + 1;
    }

    bool ambiguous = false;
    CmdArg* arg = find_by_word(text, len, ambiguous);
    if (arg == nullptr) {
        unsigned result = 0;
        // An option character retried as a keyword: its own caller reports it.
        if (marks & MARK_RETRY) return FAIL_UNKNOWN_WORD;
        const bool one_char_then_value = text[0] != '\0' && is_separator(text[1]);
        if ((!ambiguous || one_char_then_value) && !(options & CL_NO_FALLBACK)) {
            marks |= MARK_RETRY;
            const unsigned char_bits = parse_chars(text);
            marks &= ~static_cast<unsigned>(MARK_RETRY);
            if (char_bits != FAIL_UNKNOWN_CHAR) return char_bits;
            result = char_bits;
        }
        // Up to the separator: the value after it may be meant for a secret.
        const std::string shown = separator != nullptr ? std::string(text, len) : text;
        report(*this, ambiguous ? "ambiguous" : "unknown", " option \"", keyword_prefix(), shown,
               "\".");
        return result | (ambiguous ? FAIL_AMBIG_WORD : FAIL_UNKNOWN_WORD);
    }
    return take_option_value(*this, *arg, '\0', value, value != nullptr);
}

unsigned CmdLine::parse_value(const char* text) {
    CmdArg* arg = nullptr;
    unsigned saved_seen = 0;
    if (state & pend_waits) {
        arg = pending_arg;
        if (arg == nullptr) internal_error();
        saved_seen = arg->seen;
    } else {
        arg = find_positional();
        if (arg == nullptr) {
            report(*this, "too many arguments given.");
            return FAIL_SURPLUS;
        }
        if (arg->one_value && (arg->seen & SEEN_ARG)) {
            // The first value stands; the end of the parse says why this token was refused.
            const bool option_like =
                (text[0] == '-' && text[1] != '\0') ||
                ((options & CL_PLUS_WORDS) && text[0] == '+' && text[1] != '\0');
            if (option_like) marks |= MARK_LATE_OPTION;
            refused_by = arg;
            char* token_text = const_cast<char*>(text);
            platform::wipe_argument_text(token_text, std::strlen(token_text));
            return FAIL_SECOND_VALUE;
        }
        saved_seen = arg->seen;
        arg->seen = SEEN_BY_POS;
        if (options & CL_POS_ENDS_OPTS) marks |= MARK_OPTS_ENDED;
    }
    arg->seen |= SEEN_VAL_APART;

    const char* cursor = text;
    if (compile_value(*arg, cursor) == 0) {
        // A list waits only optionally for its further values.
        if (arg->form & FORM_MANY) state &= ~pend_mandatory;
        return 0;
    }
    report_arg(*this, "bad value for", *arg);
    arg->seen = saved_seen;
    if (!(arg->form & FORM_MANY)) state = PEND_NONE;
    return FAIL_REJECTED_VAL;
}

void CmdLine::settle_pending() {
    if (state == PEND_OPTIONAL) {
        // Waiting with nobody to wait for is the same inconsistency parse_value stops at.
        if (pending_arg == nullptr) internal_error();
        pending_arg->seen |= SEEN_ARG;
        if (!((pending_arg->form & FORM_MANY) && (pending_arg->seen & SEEN_VALUE))) {
            // No value followed: the descriptor takes its default, and any complaint is moot.
            const char* cursor = nullptr;
            static_cast<void>(compile_value(*pending_arg, cursor));
        }
        state = PEND_NONE;
    } else if (state == PEND_REQUIRED) {
        if (pending_arg == nullptr) internal_error();
        report_arg(*this, "value required for", *pending_arg);
        status = static_cast<std::uint16_t>(status | FAIL_ABSENT_VAL);
        state = PEND_NONE;
    }
}

}  // namespace ostrelargs
