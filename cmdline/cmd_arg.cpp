// SPDX-License-Identifier: MIT
// CmdArg construction: trimming the description, parsing the declared value name and settling
// the form bits, with the declaration messages on standard error.
#include "cmdline/cmd_arg.h"

#include <cstring>
#include <iostream>

namespace ostrelargs {

namespace {

// The C locale's isspace, without depending on the process locale.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Stops at the terminating NUL, which is not a blank, so it cannot run past the end; p must not be
// null.
const char* skip_blanks(const char* p) {
    while (is_blank(*p)) ++p;
    return p;
}

// Takes a length because the name usually ends inside the declared text, with no NUL after it. The
// caller owns the result and must release it with delete[].
char* copy_text(const char* begin, std::size_t length) {
    char* copy = new char[length + 1];
    std::memcpy(copy, begin, length);
    copy[length] = '\0';
    return copy;
}

void report_unmatched(char bracket) {
    std::cerr << "Error: unmatched '" << bracket << "'." << std::endl;
}

void report_unexpected(const char* rest) {
    std::cerr << "Error: unexpected token \"" << rest << "\"." << std::endl;
}

}  // namespace

// Only the low eight bits of syntax are kept. The strings are stored as pointers, so the caller's
// text must outlive the descriptor. A bad declaration is reported but does not stop construction.
// Settling comes last because it depends on the bits and the name that the parsing leaves.
CmdArg::CmdArg(char opt_c, const char* kw, const char* val_name, const char* desc, unsigned syntax)
    : valname_owned(0),
      seen(0),
      form(syntax & 0xffu),
      seen_at(0),
      opt_char(opt_c),
      keyword(kw),
      value_name(val_name),
      description(desc) {
    trim_description();
    parse_value_name();
    settle_form();
}

CmdArg::CmdArg(char opt_c, const char* kw, const char* desc, unsigned syntax)
    : CmdArg(opt_c, kw, nullptr, desc, syntax) {}

CmdArg::CmdArg(const char* val_name, const char* desc, unsigned syntax)
    : CmdArg('\0', nullptr, val_name, desc, syntax) {}

CmdArg::~CmdArg() {
    // value_name is const for the caller's strings; an owned one is our own new[] copy.
    if (valname_owned) delete[] const_cast<char*>(value_name);
}

bool CmdArg::is_note() const {
    return false;
}

// Moves the pointer forward within the caller's string and copies nothing: " ; text" becomes
// "text" with FORM_UNLISTED set.
void CmdArg::trim_description() {
    if (description == nullptr) return;
    description = skip_blanks(description);
    if (*description == ';') {
        form |= FORM_UNLISTED;
        description = skip_blanks(description + 1);
    }
}

// Accepts a name, optionally in brackets and optionally followed by "...". For "[file ...]" the
// name is "file", with FORM_VAL_OPTIONAL and FORM_MANY set; "[file] ..." gives the same result.
void CmdArg::parse_value_name() {
    // None declared: a switch, a note or a help descriptor.
    if (value_name == nullptr) return;
    const char* declared = value_name;
    const char* p = skip_blanks(declared);
    bool bracket_open = false;
    if (*p == '[') {
        p = skip_blanks(p + 1);
        bracket_open = true;
        // Brackets override a FORM_VAL_NEEDED passed in syntax.
        form &= ~FORM_VAL_NEEDED;
        form |= FORM_VAL_OPTIONAL;
    }
    const char* name = p;
    while (*p != '\0' && !is_blank(*p) && *p != '.' && *p != ']') ++p;
    // The common case, a bare name, keeps the caller's string.
    if (*p == '\0' && name == declared) return;

    // Copied before the rest is checked, so even a faulty declaration leaves a clean name: "file]"
    // yields "file".
    value_name = copy_text(name, static_cast<std::size_t>(p - name));
    valname_owned = 1;

    int errors = 0;
    if (*p == ']') {
        ++p;
        // A stray ']' is reported, yet the value still becomes optional, as if the '[' had been
        // there.
        if (!bracket_open) {
            report_unmatched(']');
            ++errors;
            form &= ~FORM_VAL_NEEDED;
            form |= FORM_VAL_OPTIONAL;
        }
        bracket_open = false;
    }
    p = skip_blanks(p);
    if (*p == '\0') {
        if (bracket_open) {
            report_unmatched('[');
            ++errors;
        }
    } else if (std::strncmp(p, "...", 3) == 0) {
        form |= FORM_MANY;
        p = skip_blanks(p + 3);
        // With the bracket still open, only ']' may follow the dots; after it, nothing but blanks.
        if (bracket_open && *p != ']') {
            report_unmatched('[');
            ++errors;
        } else {
            if (bracket_open) p = skip_blanks(p + 1);
            if (*p != '\0') {
                report_unexpected(p);
                ++errors;
            }
        }
    } else {
        report_unexpected(p);
        ++errors;
    }
    if (errors > 0) {
        std::cerr << "*** Syntax error in value \"" << declared << "\".\n"
                  << "\t(error occurred in CmdArg constructor)" << std::endl;
    }
}

void CmdArg::settle_form() {
    // A required value wins over an optional one, whereas joined and apart together cancel out,
    // leaving neither.
    if ((form & FORM_VAL_NEEDED) && (form & FORM_VAL_OPTIONAL)) form &= ~FORM_VAL_OPTIONAL;
    if ((form & FORM_VAL_JOINED) && (form & FORM_VAL_APART)) {
        form &= ~(FORM_VAL_JOINED | FORM_VAL_APART);
    }
    const bool has_name = value_name != nullptr && *value_name != '\0';
    // A plain name such as "file", with neither bit given, means the value is required.
    if (has_name && !(form & (FORM_VAL_OPTIONAL | FORM_VAL_NEEDED))) form |= FORM_VAL_NEEDED;
    // For a positional argument FORM_NEEDED follows the value, whatever the caller passed:
    // "[file]" clears it, "file" sets it.
    if (takes_value() && (form & FORM_POSITIONAL)) {
        if (form & FORM_VAL_NEEDED) {
            form |= FORM_NEEDED;
        } else {
            form &= ~FORM_NEEDED;
        }
    }
    if (keyword != nullptr && *keyword == '\0') keyword = nullptr;
    if (value_name != nullptr && *value_name == '\0') {
        // An empty copy (from "[]") would otherwise be lost with the pointer.
        if (valname_owned) delete[] const_cast<char*>(value_name);
        valname_owned = 0;
        value_name = nullptr;
    }
    // A literal, so valname_owned must be 0 by now or the destructor would delete[] it. "[]" ends
    // up here, after its empty copy is freed.
    if (takes_value() && value_name == nullptr) value_name = "value";
    // Without a character or keyword, only position can select the argument, which makes sense
    // only if it takes a value.
    if (opt_char == 0 && keyword == nullptr && !(form & FORM_POSITIONAL)) {
        if (takes_value()) {
            form |= FORM_POSITIONAL;
        } else {
            std::cerr << "*** Error: non-positional CmdArg "
                      << "has no character or keyword name!\n"
                      << "\t(error occurred in CmdArg constructor)" << std::endl;
        }
    }
}

}  // namespace ostrelargs
