// SPDX-License-Identifier: MIT
// The usage printer: the "Usage: " synopsis, the argument list with wrapped descriptions and the
// command's description, in the syntax the last parse suggests.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "cmdline/cmd_internal.h"
#include "cmdline/cmd_line.h"

namespace ostrelargs {

namespace {

constexpr unsigned line_width = 79;
constexpr unsigned indent_width = 8;

void write_blanks(std::ostream& stream, unsigned count) {
    for (unsigned i = 0; i < count; ++i) stream.put(' ');
}

void write_span(std::ostream& stream, const char* begin, const char* end) {
    stream.write(begin, static_cast<std::streamsize>(end - begin));
}

bool is_line_break(char c) {
    return c == '\n' || c == '\r' || c == '\f';
}

// Calls visit(arg) for the listed descriptors in usage order: every group's named descriptors
// first, then every group's positional ones.
template <typename Visit>
void walk_listed(const CmdGroupList& groups, Visit visit) {
    for (const bool positional : {false, true}) {
        for_each_arg(groups, [&](const CmdArg& arg) {
            if (!(arg.form & FORM_UNLISTED) && ((arg.form & FORM_POSITIONAL) != 0) == positional) {
                visit(arg, positional);
            }
            return false;
        });
    }
}

// --- the pieces of a descriptor's text in the synopsis and the listing (CmdLine::arg_syntax) ---

const char* keyword_of(const CmdArg& arg) {
    return arg.keyword != nullptr ? arg.keyword : "";
}

const char* value_name_of(const CmdArg& arg) {
    return arg.value_name != nullptr ? arg.value_name : "";
}

// The syntax a named descriptor is shown in: one with a single name is shown by that name
// whatever the parse suggests, one with neither as a keyword. False when the parser would never
// accept the name it has, so the descriptor is not shown.
bool named_syntax(const CmdArg& arg, unsigned options, CmdLineSyntax& syntax) {
    const bool has_char = arg.opt_char != '\0';
    const bool has_word = arg.keyword != nullptr;
    const bool no_fallback = (options & CL_NO_FALLBACK) != 0;
    const bool char_hidden = no_fallback && (options & CL_WORDS_ONLY);
    const bool word_hidden = no_fallback && (options & CL_CHARS_ONLY);
    if (has_char && !has_word) {
        if (char_hidden) return false;
        syntax = SYNTAX_CHARS;
    } else if (has_word && !has_char) {
        if (word_hidden) return false;
        syntax = SYNTAX_WORDS;
    } else if (!has_char && !has_word) {
        if (char_hidden || word_hidden) return false;
        syntax = SYNTAX_WORDS;
    }
    return true;
}

// The option's names: -k, --key or -k|--key, then the blank before a value in a token of its
// own.
void append_names(std::string& buf, const CmdArg& arg, CmdLineSyntax syntax,
                  const char* word_prefix, const char* plus_prefix) {
    switch (syntax) {
        case SYNTAX_CHARS:
            buf += '-';
            buf += arg.opt_char;
            break;
        case SYNTAX_WORDS:
            buf.append(word_prefix).append(keyword_of(arg));
            break;
        case SYNTAX_BOTH:
            buf += '-';
            buf += arg.opt_char;
            buf.append("|").append(plus_prefix).append(keyword_of(arg));
            break;
        default:
            std::cerr << "*** Internal error in class CmdLine.\n"
                      << "\tunknown CmdLineSyntax value (" << static_cast<unsigned>(syntax) << ")."
                      << std::endl;
            std::exit(127);
    }
    if (arg.takes_value() && (arg.form & FORM_VAL_JOINED) == 0) buf += ' ';
}

// The value after the names (or alone, for a positional descriptor): an optional one of an
// option in brackets, "=" in front of a keyword's joined one, " ..." after a list's in the
// synopsis.
void append_value(std::string& buf, const CmdArg& arg, CmdLineSyntax syntax, bool named,
                  bool synopsis) {
    if (!arg.takes_value()) return;
    const bool optional = named && (arg.form & FORM_VAL_OPTIONAL) != 0;
    if (optional) buf += '[';
    if ((arg.form & FORM_VAL_JOINED) && syntax == SYNTAX_WORDS) buf += '=';
    buf += value_name_of(arg);
    if (synopsis && (arg.form & FORM_MANY)) buf += " ...";
    if (optional) buf += ']';
}

// Both names carrying the value inside their token: -kVALUE|--key=VALUE, or with an optional
// value -k[VALUE]|--key[=VALUE].
void append_joined_pair(std::string& buf, const CmdArg& arg, const char* plus_prefix,
                        bool synopsis) {
    const char* keyword = keyword_of(arg);
    const char* value_name = value_name_of(arg);
    buf += '-';
    buf += arg.opt_char;
    if (arg.form & FORM_VAL_OPTIONAL) {
        buf.append("[").append(value_name).append("]|");
        buf.append(plus_prefix).append(keyword);
        buf.append("[=").append(value_name).append("]");
    } else {
        buf.append(value_name).append("|").append(plus_prefix).append(keyword);
        buf.append("=").append(value_name);
    }
    if (synopsis && (arg.form & FORM_MANY)) buf += " ...";
}

}  // namespace

std::ostream& CmdLine::usage(std::ostream& stream, int level) {
    if (level == SHOW_PER_ENV) level = env_usage_level();
    if (level == SHOW_NOTHING) return stream;
    const CmdLineSyntax syntax = current_syntax();
    const unsigned widest = print_synopsis(syntax, stream, line_width);
    if (level != SHOW_SYNOPSIS) {
        stream << '\n';
        print_arg_list(syntax, stream, line_width, widest);
        if (description != nullptr && *description != '\0') {
            stream << "\nDescription:\n";
            print_paragraph(stream, line_width, indent_width, "", 0, description);
        }
    }
    stream.flush();
    return stream;
}

std::ostream& CmdLine::usage(int level) {
    return usage(err_stream != nullptr ? *err_stream : std::cerr, level);
}

CmdLineSyntax CmdLine::current_syntax() const {
    if (options & CL_WORDS_ONLY) return SYNTAX_WORDS;
    if (options & CL_CHARS_ONLY) return SYNTAX_CHARS;
    if ((marks & MARK_CHAR_SEEN) && (marks & MARK_WORD_SEEN)) return SYNTAX_BOTH;
    if (marks & MARK_WORD_SEEN) return SYNTAX_WORDS;
    return SYNTAX_CHARS;
}

int env_usage_level() {
    const char* setting = std::getenv("USAGE_LEVEL");
    if (setting == nullptr) return SHOW_ALL;
    if (*setting == '\0') return SHOW_NOTHING;
    char* end = nullptr;
    const long level = std::strtol(setting, &end, 0);
    if (end == setting) return SHOW_ALL;
    if (level == 0) return SHOW_NOTHING;
    if (level == 1) return SHOW_SYNOPSIS;
    return SHOW_ALL;
}

unsigned CmdLine::print_synopsis(CmdLineSyntax syntax, std::ostream& stream, unsigned width) const {
    const char* name = prog_name != nullptr ? prog_name : "";
    const auto name_length = static_cast<unsigned>(std::strlen(name));
    stream << "Usage: " << name;
    unsigned column = name_length + 7;
    unsigned widest = 0;
    bool in_positional_pass = false;
    unsigned first = 1;
    std::string text;
    walk_listed(*groups, [&](const CmdArg& arg, bool positional) {
        if (positional != in_positional_pass) {
            // The first argument of each pass has to fit one column earlier.
            in_positional_pass = positional;
            first = 1;
        }
        const auto length = static_cast<unsigned>(arg_syntax(arg, text, syntax, TEXT_SYNOPSIS));
        if (length == 0) return;
        unsigned listing_width = length;
        if ((arg.form & FORM_MANY) && arg.takes_value()) listing_width -= 4;
        if (!(arg.form & FORM_NEEDED)) listing_width -= 2;
        if (listing_width > widest) widest = listing_width;
        if (length + column + 1 + first > width) {
            stream << '\n';
            write_blanks(stream, name_length + 8);
            column = name_length + 8;
        } else {
            stream << ' ';
            column += 1;
        }
        stream << text;
        column += length;
        first = 0;
    });
    stream << '\n';
    return widest;
}

void CmdLine::print_arg_list(CmdLineSyntax syntax, std::ostream& stream, unsigned width,
                             unsigned widest) const {
    bool heading_written = false;
    std::string text;
    walk_listed(*groups, [&](const CmdArg& arg, bool /*positional*/) {
        if (!heading_written) {
            stream << "Options/Arguments:\n";
            heading_written = true;
        }
        if (arg_syntax(arg, text, syntax, TEXT_LISTING) == 0) return;
        if (arg.description == nullptr || *arg.description == '\0') return;
        print_paragraph(stream, width, indent_width, text.c_str(), widest + 2, arg.description);
    });
}

std::size_t CmdLine::arg_syntax(const CmdArg& arg, std::string& buf, CmdLineSyntax syntax,
                                cmd_text_layout layout) const {
    buf.clear();
    const bool positional = (arg.form & FORM_POSITIONAL) != 0;
    if (!positional && !named_syntax(arg, options, syntax)) return 0;
    const bool synopsis = layout == TEXT_SYNOPSIS;
    const bool bracketed = synopsis && (arg.form & FORM_NEEDED) == 0;
    const char* plus_prefix = (options & CL_PLUS_WORDS) ? "+" : "--";

    if (bracketed) buf += '[';
    if (positional) {
        append_value(buf, arg, syntax, false, synopsis);
    } else if (syntax == SYNTAX_BOTH && arg.takes_value() && (arg.form & FORM_VAL_JOINED)) {
        append_joined_pair(buf, arg, plus_prefix, synopsis);
    } else {
        append_names(buf, arg, syntax, keyword_prefix(), plus_prefix);
        append_value(buf, arg, syntax, true, synopsis);
    }
    if (bracketed) buf += ']';
    return buf.size();
}

void print_paragraph(std::ostream& stream, unsigned width, unsigned indent, const char* title,
                     unsigned title_width, const char* text) {
    if (indent > width) indent = 0;
    if (title_width + indent >= width) title_width = 1;
    if (title == nullptr) title = "";
    const std::size_t title_length = std::strlen(title);
    // Padding by hand leaves the stream's own adjustment and width untouched.
    write_blanks(stream, indent);
    stream.write(title, static_cast<std::streamsize>(title_length));
    if (title_length < title_width)
        write_blanks(stream, title_width - static_cast<unsigned>(title_length));
    if (text == nullptr) {
        stream << '\n';
        return;
    }
    const unsigned text_column = indent + title_width;
    if (title_length > title_width) {
        stream << '\n';
        write_blanks(stream, text_column);
    }
    if (*text == '\0') return;

    const char* segment = text;
    const char* break_at = nullptr;
    unsigned counter = text_column + 1;
    const char* p = text;
    // Starts a fresh line after `next`: the indentation is written only if text follows.
    auto begin_line = [&](const char* next) {
        segment = next;
        p = next;
        break_at = nullptr;
        counter = text_column + 1;
        if (*next != '\0') write_blanks(stream, text_column);
    };
    while (*p != '\0') {
        const char c = *p;
        if (is_line_break(c)) {
            write_span(stream, segment, p + 1);
            begin_line(p + 1);
            continue;
        }
        if (c == '\t') {
            counter += 8;
            if (p != segment) break_at = p;
        } else if (c == ' ') {
            counter += 1;
            if (p != segment) break_at = p;
        } else {
            counter += 1;
        }
        if (counter > width) {
            const char* next;
            if (break_at != nullptr) {
                write_span(stream, segment, break_at);
                next = break_at;
                // A blank is dropped with the blanks after it; a tab starts the next line.
                if (*next == ' ') {
                    while (*next == ' ') ++next;
                }
            } else {
                write_span(stream, segment, p + 1);
                next = p + 1;
            }
            stream << '\n';
            while (is_line_break(*next)) ++next;
            begin_line(next);
            continue;
        }
        ++p;
    }
    if (p != segment) {
        write_span(stream, segment, p);
        stream << '\n';
    }
}

}  // namespace ostrelargs
