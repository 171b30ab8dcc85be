// SPDX-License-Identifier: MIT
// Arbitrary value names, keywords, descriptions, option characters and syntax bits through the
// CmdArg constructors of every kind; the settled declarations must keep their invariants, and
// the usage printer and a parse over them must stay within bounds. print_paragraph, the text
// engine of the listing, gets arbitrary widths, titles and texts, and must lose no character.
//
// Input: a count (1 byte, up to 8 descriptors), then per descriptor: kind (1 byte), option
// character (1 byte), syntax (4 bytes), presence bits (1 byte), keyword, value name and
// description (each ended by a NUL byte); then options (2 bytes), widths and indent (4 bytes),
// a paragraph title and text, and the tokens of a parse, each ended by a NUL byte.
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cmdline/cmd_arg.h"
#include "cmdline/cmd_internal.h"
#include "cmdline/cmd_line.h"
#include "cmdline/cmd_lists.h"
#include "fuzz/cmdline_harness.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_target.h"

using namespace ostrelargs;  // the argument library under test

namespace {

constexpr std::size_t max_args = 8;
constexpr std::size_t max_tokens = 32;

struct declared {
    std::string keyword;
    std::string value_name;
    std::string description;
    bool has_keyword = false;
    bool has_description = false;
    unsigned syntax = 0;
    std::unique_ptr<CmdArg> arg;
};

std::unique_ptr<CmdArg> make_arg(std::uint8_t kind, char opt_char, const declared& d) {
    const char* keyword = d.has_keyword ? d.keyword.c_str() : nullptr;
    const char* description = d.has_description ? d.description.c_str() : nullptr;
    const char* value_name = d.value_name.c_str();
    switch (kind % 6) {
        case 0:
            return std::make_unique<CmdArgText>(opt_char, keyword, value_name, description,
                                                d.syntax);
        case 1:
            return std::make_unique<CmdArgText>(value_name, description, d.syntax);
        case 2:
            return std::make_unique<CmdArgSwitch>(opt_char, keyword, description, d.syntax);
        case 3:
            return std::make_unique<CmdArgNote>(opt_char, keyword, description, d.syntax);
        case 4:
            return std::make_unique<fuzz_list>(opt_char, keyword, value_name, description,
                                               d.syntax);
        default:
            return std::make_unique<fuzz_number>(value_name, description, d.syntax);
    }
}

bool within(const char* p, const std::string& s) {
    return p >= s.c_str() && p <= s.c_str() + s.size();
}

// What settling a declaration guarantees, whatever was declared.
void check_settled(const declared& d) {
    const CmdArg& a = *d.arg;
    FUZZ_CHECK(!((a.form & FORM_VAL_OPTIONAL) && (a.form & FORM_VAL_NEEDED)));
    FUZZ_CHECK(!((a.form & FORM_VAL_APART) && (a.form & FORM_VAL_JOINED)));
    FUZZ_CHECK(a.keyword == nullptr || *a.keyword != '\0');
    FUZZ_CHECK(a.value_name == nullptr || *a.value_name != '\0');
    if (a.takes_value()) FUZZ_CHECK(a.value_name != nullptr);
    if (a.takes_value() && (a.form & FORM_POSITIONAL) && (d.syntax & FORM_POSITIONAL)) {
        FUZZ_CHECK(((a.form & FORM_NEEDED) != 0) == ((a.form & FORM_VAL_NEEDED) != 0));
    }
    if (a.opt_char == '\0' && a.keyword == nullptr && !(a.form & FORM_POSITIONAL)) {
        FUZZ_CHECK(!a.takes_value());
    }
    if (a.keyword != nullptr) FUZZ_CHECK(d.has_keyword && a.keyword == d.keyword.c_str());
    if (a.description != nullptr) {
        FUZZ_CHECK(d.has_description && within(a.description, d.description));
    }
    // An owned value name is our own copy; any other is the caller's text or the constant.
    if (a.valname_owned) {
        FUZZ_CHECK(a.value_name != nullptr && !within(a.value_name, d.value_name));
    } else if (a.value_name != nullptr && a.value_name != d.value_name.c_str()) {
        FUZZ_CHECK(std::strcmp(a.value_name, "value") == 0);
    }
    FUZZ_CHECK(a.seen == 0 && a.seen_at == 0);
}

std::string without_layout(const std::string& s) {
    std::string out;
    for (const char c : s) {
        if (c != ' ' && c != '\n' && c != '\r' && c != '\f') out.push_back(c);
    }
    return out;
}

// The paragraph holds every character of the title and the text in order; only blanks and line
// breaks are added or dropped.
void check_paragraph(unsigned width, unsigned indent, const std::string& title,
                     unsigned title_width, const std::string& text, bool null_text) {
    std::ostringstream out;
    print_paragraph(out, width, indent, title.c_str(), title_width,
                    null_text ? nullptr : text.c_str());
    FUZZ_CHECK(without_layout(out.str()) == without_layout(title + (null_text ? "" : text)));
}

}  // namespace

FUZZ_TARGET(declarations) {
    keep_stdin_off_terminal();
    fuzz_input in(data, size);
    captured_output capture;

    std::vector<declared> decls(1 + in.byte() % max_args);
    for (declared& d : decls) {
        const std::uint8_t kind = in.byte();
        const char opt_char = static_cast<char>(in.byte());
        d.syntax = in.u32();
        const std::uint8_t presence = in.byte();
        d.has_keyword = (presence & 1) != 0;
        d.has_description = (presence & 2) != 0;
        d.keyword = in.text();
        d.value_name = in.text();
        d.description = in.text();
        d.arg = make_arg(kind, opt_char, d);
        check_settled(d);
    }

    const unsigned options = in.u16();
    const unsigned width = in.byte();
    const unsigned indent = in.byte();
    const unsigned title_width = in.byte();
    const std::uint8_t paragraph_flags = in.byte();
    const std::string title = in.text();
    const std::string text = in.text();
    check_paragraph(width, indent, title, title_width, text, (paragraph_flags & 1) != 0);
    check_paragraph(79, 8, title, title_width, text, false);

    std::vector<std::string> tokens;
    while (!in.empty() && tokens.size() < max_tokens) tokens.push_back(in.text());
    std::vector<const char*> pointers;
    for (const std::string& t : tokens) pointers.push_back(t.c_str());

    CmdArg* slot[max_args] = {};
    std::vector<CmdArg*> args;
    for (std::size_t i = 0; i < decls.size(); ++i) {
        slot[i] = decls[i].arg.get();
        args.push_back(slot[i]);
    }
    {
        CmdLine cmd("fuzz/declared.exe", slot[0], slot[1], slot[2], slot[3], slot[4], slot[5],
                    slot[6], slot[7], nullptr);
        cmd.options = options;
        cmd.quit_handler = record_quit;
        std::ostringstream messages;
        cmd.err_stream = &messages;
        exercise_usage(cmd, args, width, 3);
        CmdArgvSource source(static_cast<int>(pointers.size()), pointers.data());
        const int before = quits().with_2;
        (void)cmd.parse(source, true);
        check_after_parse(cmd, args, before);
        exercise_usage(cmd, args, width, 2);
    }
    return 0;
}
