// SPDX-License-Identifier: MIT
// Finding the descriptor a token names, naming a descriptor in messages, and compile_value, the
// one way a value reaches a descriptor.
#include <cctype>
#include <ostream>

#include "cmdline/cmd_internal.h"
#include "cmdline/cmd_line.h"

namespace ostrelargs {

namespace {

char fold(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

}  // namespace

CmdArg* CmdLine::find_by_char(char c) const {
    // opt_char 0 means "no option character", so it never matches.
    if (c == '\0') return nullptr;
    const bool fold_case = (options & CL_FOLD_CASE) != 0;
    return for_each_arg(*groups, [&](const CmdArg& arg) {
        if (arg.is_note() || arg.opt_char == '\0') return false;
        return arg.opt_char == c || (fold_case && fold(arg.opt_char) == fold(c));
    });
}

CmdArg* CmdLine::find_by_word(const char* typed, unsigned len, bool& ambiguous) const {
    ambiguous = false;
    // Group by group: a single abbreviation in an earlier group wins over any match in a later
    // one, and only two abbreviations within one group are ambiguous.
    CmdGroupListWalk group_walk(*groups);
    while (CmdArgGroup* group = group_walk.next()) {
        CmdArg* candidate = nullptr;
        CmdArg* stop = for_each_arg(*group, [&](CmdArg& arg) {
            if (arg.is_note() || arg.keyword == nullptr) return false;
            const int match = match_word(arg.keyword, typed, len);
            if (match == 2) return true;
            if (match == 1) {
                if (candidate != nullptr) {
                    ambiguous = true;
                    return true;
                }
                candidate = &arg;
            }
            return false;
        });
        if (ambiguous) return nullptr;
        if (stop != nullptr) return stop;
        if (candidate != nullptr) return candidate;
    }
    return nullptr;
}

CmdArg* CmdLine::find_positional() const {
    CmdArg* last_apart = nullptr;
    CmdArg* open = for_each_arg(*groups, [&](CmdArg& arg) {
        if (arg.is_note() || !(arg.form & FORM_POSITIONAL)) return false;
        if (!(arg.seen & SEEN_ARG)) return true;
        if (arg.seen & SEEN_VAL_APART) last_apart = &arg;
        return false;
    });
    // All given: the last one that took a token of its own takes this one too.
    return open != nullptr ? open : last_apart;
}

int match_word(const char* full, const char* typed, unsigned len) {
    if (full == typed) return 2;
    if (full == nullptr || typed == nullptr) return 0;
    if (*full == '\0') return *typed == '\0' ? 2 : 0;
    if (*typed == '\0') return 0;
    unsigned i = 0;
    for (; typed[i] != '\0' && (len == 0 || i < len); ++i) {
        if (fold(typed[i]) != fold(full[i])) return 0;
    }
    return full[i] == '\0' ? 2 : 1;
}

std::ostream& CmdLine::arg_error(const char* msg, const CmdArg& arg) {
    std::ostream& stream = error_stream();
    stream << msg << ' ';
    const char* keyword = arg.keyword != nullptr ? arg.keyword : "";
    const char* value_name = arg.value_name != nullptr ? arg.value_name : "";
    if (arg.seen & SEEN_ARG) {
        if (arg.seen & SEEN_BY_WORD) {
            stream << keyword_prefix() << keyword << " option";
        } else if (arg.seen & SEEN_BY_CHAR) {
            stream << '-' << arg.opt_char << " option";
        } else {
            stream << value_name << " argument";
        }
    } else if (arg.form & FORM_POSITIONAL) {
        stream << value_name << " argument";
    } else if ((options & CL_WORDS_ONLY) && arg.keyword != nullptr) {
        stream << '-' << keyword << " option";
    } else if (arg.opt_char != '\0') {
        stream << '-' << arg.opt_char << " option";
    } else {
        stream << keyword_prefix() << keyword << " option";
    }
    return stream;
}

int CmdLine::compile_value(CmdArg& arg, const char*& cursor) {
    ++compile_count;
    const char* const before = cursor;
    const int result = arg.compile(cursor, *this);
    const bool moved = cursor != before;
    if (result == 0) {
        arg.seen |= SEEN_ARG;
        arg.seen_at = compile_count;
        if (moved) arg.seen |= SEEN_VALUE;
    }
    if (moved && &arg == pending_arg) state = PEND_NONE;
    if (moved && (arg.form & FORM_MANY)) {
        // A list stays open for further values in the following tokens.
        pending_arg = &arg;
        state = PEND_OPTIONAL;
    }
    return result;
}

}  // namespace ostrelargs
