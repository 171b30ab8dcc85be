// SPDX-License-Identifier: MIT
// The parser: classifies each token, hands value text to the descriptor it names, and at the end
// of a whole parse settles what is pending, checks for missing arguments and quits on faults.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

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

char folded(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Whether any descriptor takes a secret value: then messages quote less of a token.
bool has_secret_value(const CmdLine& cmd) {
    return for_each_arg(*cmd.groups, [](const CmdArg& arg) {
               return !arg.is_note() && arg.secret && arg.takes_value();
           }) != nullptr;
}

// How much of an unknown keyword's first `len` characters a message may quote: up to where a
// secret's value could begin. That is after the longest beginning that is a secret's keyword or
// an abbreviation of it (--keyTEXT, --keTEXT), and after a secret's option character reached
// through option characters alone (--ekTEXT, typed for -ekTEXT).
std::size_t quotable_length(const CmdLine& cmd, const char* word, std::size_t len) {
    std::size_t cut = len;
    if (len == 0) return 0;
    for_each_arg(*cmd.groups, [&](const CmdArg& arg) {
        if (arg.is_note() || !arg.secret || !arg.takes_value() || arg.keyword == nullptr)
            return false;
        const std::size_t longest = std::min({len - 1, cut - 1, std::strlen(arg.keyword)});
        for (std::size_t p = longest; p >= 1; --p) {
            if (match_word(arg.keyword, word, static_cast<unsigned>(p)) != 0) {
                cut = p;
                break;
            }
        }
        return false;
    });
    for (std::size_t i = 0; i < len && i + 1 < cut; ++i) {
        const CmdArg* arg = cmd.find_by_char(word[i]);
        if (arg == nullptr) break;
        if (arg->takes_value()) {
            // A first letter that also begins the secret's keyword was cut after that keyword's
            // longest beginning above, which says more.
            const bool keyword_covers =
                i == 0 && arg->keyword != nullptr && folded(arg->keyword[0]) == folded(word[0]);
            if (arg->secret && !keyword_covers) cut = i + 1;
            break;
        }
    }
    return cut;
}

// Edits (insert, delete, replace, swap two neighbours) from the first `len` characters of
// `typed` to `word`, letter case ignored.
std::size_t edit_distance(const char* typed, std::size_t len, const char* word) {
    const std::size_t n = std::strlen(word);
    std::vector<std::vector<std::size_t>> d(len + 1, std::vector<std::size_t>(n + 1));
    for (std::size_t i = 0; i <= len; ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= n; ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= len; ++i) {
        for (std::size_t j = 1; j <= n; ++j) {
            const std::size_t differ = folded(typed[i - 1]) == folded(word[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + differ});
            if (i > 1 && j > 1 && folded(typed[i - 1]) == folded(word[j - 2]) &&
                folded(typed[i - 2]) == folded(word[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[len][n];
}

// The keyword nearest to a mistyped one, within two edits and fewer than its own length (so
// "?" is never offered); null when none is.
const char* nearest_keyword(const CmdLine& cmd, const char* typed, std::size_t len) {
    const char* best = nullptr;
    std::size_t best_distance = 3;
    for_each_arg(*cmd.groups, [&](const CmdArg& arg) {
        if (arg.is_note() || arg.keyword == nullptr) return false;
        // Lengths that differ by more than two are more than two edits apart.
        const std::size_t n = std::strlen(arg.keyword);
        if (len > n + 2 || n > len + 2) return false;
        const std::size_t d = edit_distance(typed, len, arg.keyword);
        if (d < best_distance && d < n) {
            best = arg.keyword;
            best_distance = d;
        }
        return false;
    });
    return best;
}

// Whether `token` alone names an option of the command as the parser would take it: "--", an
// option character ("-e", "-H", "-h" through the keyword Help) or a keyword or its abbreviation
// ("--encrypt", "--enc"), without a value. A token with a value in it ("--key=x") is none.
bool names_option(const CmdLine& cmd, const char* token) {
    if (std::strcmp(token, "--") == 0) return true;
    const auto names_word = [&](const char* word, bool retry) {
        if (*word == '\0' || std::strpbrk(word, ":=") != nullptr) return false;
        bool ambiguous = false;
        const CmdArg* arg = cmd.find_by_word(word, UINT_MAX, ambiguous);
        // A retried option character never reaches a secret (parse_word).
        return arg != nullptr && !(retry && arg->secret && arg->takes_value());
    };
    const unsigned options = cmd.options;
    if (token[0] == '-' && token[1] == '-')
        return !(options & CL_CHARS_ONLY) && names_word(token + 2, false);
    if ((options & CL_PLUS_WORDS) && token[0] == '+') return names_word(token + 1, false);
    if (token[0] != '-' || token[1] == '\0') return false;
    if (options & CL_WORDS_ONLY) return names_word(token + 1, false);
    if (token[2] != '\0') return false;
    if (cmd.find_by_char(token[1]) != nullptr) return true;
    return !(options & CL_NO_FALLBACK) && names_word(token + 1, true);
}

// A secret that waits for its value refuses a token that names an option or is "--": that is a
// forgotten key (-k -e file), not the key. The secret is then as it was before the option that
// named it.
bool refuse_option_as_secret(CmdLine& cmd, const char* token) {
    CmdArg* arg = cmd.pending_arg;
    if (arg == nullptr || !arg->secret || !names_option(cmd, token)) return false;
    const std::string named = (arg->seen & SEEN_BY_WORD) && arg->keyword != nullptr
                                  ? std::string(cmd.keyword_prefix()) + arg->keyword
                                  : std::string("-") + arg->opt_char;
    const char* noun = arg->keyword != nullptr ? arg->keyword : arg->value_name;
    const std::string joined = arg->keyword != nullptr
                                   ? std::string(cmd.keyword_prefix()) + arg->keyword + "=" + token
                                   : std::string("-") + arg->opt_char + token;
    explain(cmd, "\"", token, "\" after ", named, " looks like an option, not a ", noun,
            "; to use it as the ", noun, ", write ", joined);
    arg->seen = cmd.pending_seen;
    cmd.state = PEND_NONE;
    cmd.status = static_cast<std::uint16_t>(cmd.status | FAIL_ABSENT_VAL);
    return true;
}

// Whether a keyword retried as option characters would be taken whole: every character an
// option character (a switch's modifier after it left to the switch), up to one that takes the
// rest as its value, which is no secret's.
bool all_option_chars(const CmdLine& cmd, const char* text) {
    for (const char* c = text; *c != '\0'; ++c) {
        const CmdArg* arg = cmd.find_by_char(*c);
        if (arg == nullptr) return false;
        if (arg->takes_value()) return !arg->secret;
        if (c[1] != '\0' && std::strchr("!^~+1-0", c[1]) != nullptr) ++c;
    }
    return true;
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
        // Quoted up to the option character only: what follows it would be the secret itself.
        if (!keyword_with_one_dash(arg, typed, value).empty()) {
            explain(cmd, "\"-", typed, "\" joined to more of its keyword is refused: did you mean ",
                    cmd.keyword_prefix(), arg.keyword, "? To give -", typed,
                    " a value, write it in the next argument.");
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
        cmd.pending_seen = saved_seen;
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
            explain(*this, "options go before the ", name, " argument.");
        } else {
            explain(*this, "only one ", name, " argument is taken; for several, run ",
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
        // The awaited value, whatever it looks like; for a secret, nothing that names an option.
        // A refused token has no effect of its own: it may be -H, and the run ends with 2.
        if (refuse_option_as_secret(*this, token)) return status;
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
    // With a secret among the descriptors, a message names no character after the first unknown
    // one: the rest of the token may be a key that lost its option character (-Ksecret).
    const bool guarded = has_secret_value(*this);
    while (text != nullptr && *text != '\0') {
        const char c = *text;
        CmdArg* arg = find_by_char(c);
        // A keyword that no descriptor has (--keys, --kez) is a typo, not a secret and its value.
        if (arg != nullptr && (marks & MARK_RETRY) && arg->secret && arg->takes_value()) {
            return result | FAIL_UNKNOWN_CHAR;
        }
        if (arg == nullptr) {
            if (marks & MARK_RETRY) {
                // A keyword retried as characters: its own caller reports an unknown first one,
                // and under CL_HINTS or with a secret about any other as well, in its one line.
                if (text == start || guarded || (options & CL_HINTS)) {
                    return result | FAIL_UNKNOWN_CHAR;
                }
            } else if (!(options & CL_NO_FALLBACK)) {
                marks |= MARK_RETRY;
                const unsigned word_bits = parse_word(text);
                marks &= ~static_cast<unsigned>(MARK_RETRY);
                result |= word_bits;
                if (word_bits != FAIL_UNKNOWN_WORD) return result;
            }
            // The same letter in the other case is an option character: the likely typo.
            const char other = std::isupper(static_cast<unsigned char>(c))
                                   ? folded(c)
                                   : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if ((options & CL_HINTS) && other != c && find_by_char(other) != nullptr) {
                explain(*this, "unknown option \"-", c, "\"; did you mean -", other, "?");
            } else {
                report(*this, "unknown option \"-", c, "\".");
            }
            result |= FAIL_UNKNOWN_CHAR;
            if (guarded) return result;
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
    // An option character retried as a keyword never names a secret: option characters keep
    // their case, so -K is no -k, joined to a value (-Ktext) or not (-K text) alike.
    if (arg != nullptr && (marks & MARK_RETRY) && arg->secret && arg->takes_value()) {
        return FAIL_UNKNOWN_WORD;
    }
    if (arg == nullptr) {
        unsigned result = 0;
        // An option character retried as a keyword: its own caller reports it.
        if (marks & MARK_RETRY) return FAIL_UNKNOWN_WORD;
        const bool one_char_then_value = text[0] != '\0' && is_separator(text[1]);
        if ((!ambiguous || one_char_then_value) && !(options & CL_NO_FALLBACK)) {
            if ((options & CL_HINTS) && !all_option_chars(*this, text)) {
                // A retry bound to fail changes nothing (--encrpyt does not set -e).
                result = FAIL_UNKNOWN_CHAR;
            } else {
                marks |= MARK_RETRY;
                const unsigned char_bits = parse_chars(text);
                marks &= ~static_cast<unsigned>(MARK_RETRY);
                if (char_bits != FAIL_UNKNOWN_CHAR) return char_bits;
                result = char_bits;
            }
        }
        // Up to the separator: the value after it may be meant for a secret; and up to where a
        // secret's value could begin inside the keyword, with "..." for the rest.
        const std::size_t typed = separator != nullptr ? len : std::strlen(text);
        const std::size_t quoted = quotable_length(*this, text, typed);
        const std::string shown = std::string(text, quoted) + (quoted < typed ? "..." : "");
        const char* nearest =
            (options & CL_HINTS) && !ambiguous ? nearest_keyword(*this, text, typed) : nullptr;
        if (nearest != nullptr) {
            explain(*this, "unknown option \"", keyword_prefix(), shown, "\"; did you mean ",
                    keyword_prefix(), nearest, "?");
        } else {
            report(*this, ambiguous ? "ambiguous" : "unknown", " option \"", keyword_prefix(),
                   shown, "\".");
        }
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
