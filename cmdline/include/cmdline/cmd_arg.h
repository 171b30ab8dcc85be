// SPDX-License-Identifier: MIT
// Argument descriptors: the CmdArg base that checks and settles a declaration, and the kinds a
// program declares (text values, switches, notes).
#pragma once

#include <cstddef>

#include "cmdline/cmd_cxx17.h"

namespace ostrelargs {

class CmdLine;

// Syntax bits of a descriptor (its `form`). Constructors keep only the low 8 bits of `syntax`.
enum CmdArgForm : unsigned {
    FORM_NEEDED = 0x01,        // must be given
    FORM_VAL_OPTIONAL = 0x02,  // takes a value, which may be omitted
    FORM_VAL_NEEDED = 0x04,    // takes a value, which must be supplied
    FORM_VAL_APART = 0x08,     // the value may only come in the following token
    FORM_VAL_JOINED = 0x10,    // the value may only come in the same token
    FORM_MANY = 0x20,          // takes a list of values
    FORM_POSITIONAL = 0x40,    // matched by position, not by a name
    FORM_UNLISTED = 0x80,      // left out of the usage listing
    FORM_VAL_ANY = 0x06,       // mask: the descriptor takes a value
};

// Parse flags of a descriptor (its `seen`); owned by the parser and compile_value.
enum cmd_arg_seen : unsigned {
    SEEN_ARG = 0x01,        // a compile was accepted in this parse
    SEEN_VALUE = 0x02,      // that compile consumed value text
    SEEN_BY_CHAR = 0x04,    // matched through its option character
    SEEN_BY_WORD = 0x08,    // matched through its keyword
    SEEN_BY_POS = 0x10,     // matched as a positional argument
    SEEN_VAL_APART = 0x20,  // its value came from a token of its own, or a prompted line
};

// The abstract descriptor. Construction trims the description, parses the value name and settles
// the form; declaration errors go to standard error and never stop the program. `keyword` and
// `description` point into the caller's strings, which must outlive the descriptor; `value_name`
// is the caller's string too unless `valname_owned` says it is our heap copy. Descriptors are
// registered by address and never copied.
class CmdArg {
  public:
    // An option and/or keyword that takes a value; value_name must not be null.
    CmdArg(char opt_char, const char* keyword, const char* value_name, const char* description,
           unsigned syntax);
    // An option and/or keyword without a declared value name (switches, notes, help).
    CmdArg(char opt_char, const char* keyword, const char* description, unsigned syntax);
    // A positional argument; value_name must not be null. FORM_POSITIONAL is not implied.
    CmdArg(const char* value_name, const char* description, unsigned syntax);

    CmdArg(const CmdArg&) = delete;
    CmdArg& operator=(const CmdArg&) = delete;
    virtual ~CmdArg();

    // Notes are skipped by every search and by the check for missing arguments.
    [[nodiscard]] virtual bool is_note() const;

    // Converts and stores the value at `cursor` (null when no value text is available), moves
    // `cursor` past what it consumed (null when it took the rest) and returns 0 when it accepts
    // the value, nonzero when the text is no valid value. May write to cmd.error_stream() unless
    // cmd's options hold CL_SILENT.
    [[nodiscard]] virtual int compile(const char*& cursor, CmdLine& cmd) = 0;

    [[nodiscard]] bool takes_value() const { return (form & FORM_VAL_ANY) != 0; }

    unsigned valname_owned : 1;
    unsigned seen : 8;        // cmd_arg_seen bits
    unsigned form : 8;        // CmdArgForm bits
    int seen_at;              // compile_count of the last accepted compile; 0 after construction
    char opt_char;            // 0 means none
    const char* keyword;      // null means none, never empty
    const char* value_name;   // null when no value is taken, never empty
    const char* description;  // may be null
    // Set by the program for a value nobody may see. A text value is copied and its token blanked
    // the moment the value is taken (so it leaves the process's command line before any prompt
    // for another argument), and the copy is overwritten when a later value replaces it;
    // prompting does not echo the reply. A keyword that no descriptor has is never retried as
    // option characters that would give this descriptor a value, and a value joined to its
    // option character that spells a beginning of its keyword with it (-key for --key) is
    // refused. Token text must therefore be writable, as the process's own arguments are.
    bool secret = false;
    // Set by the program for a positional descriptor that takes one value: a later plain token
    // that would replace it is refused (FAIL_SECOND_VALUE) and blanked, since it may be a
    // misplaced key, and the end of the parse says why. Token text must be writable, as for
    // `secret`. Clear: the later value replaces the earlier one.
    bool one_value = false;
    // Set by the program for a value that must be typed twice when it is prompted for: called
    // with `confirm_data` when the prompt happens, after every token has been parsed, it answers
    // whether to ask a second time (for example from a switch the command line has set). Two
    // different replies fail like an empty one. Null: asked once.
    bool (*confirm_when)(const void* data) = nullptr;
    const void* confirm_data = nullptr;

  private:
    void trim_description();
    void parse_value_name();
    void settle_form();
};

// Holder of a text value: borrows `text` unless `owned` says it is our copy.
class CmdTextValue {
  public:
    CmdTextValue() = default;
    CmdTextValue(const CmdTextValue&) = delete;
    CmdTextValue& operator=(const CmdTextValue&) = delete;
    virtual ~CmdTextValue();

    // Frees an owned text, stores `new_text`, and copies it when `copy` is nonzero. A copy of a
    // `secret` text goes into secret memory (locked, left out of core dumps, wiped when freed)
    // where the system gives it, else onto the heap.
    void set(int copy, const char* new_text, bool secret = false);

    bool owned = false;
    const char* text = nullptr;  // null until a value is set

  private:
    void free_owned();
    std::size_t secret_size_ = 0;  // an owned text in secret memory: the bytes acquired
};

// Supplies the text conversion to the kinds derived from it.
class CmdArgTextBase : public CmdArg {
  public:
    using CmdArg::CmdArg;

    // Stores the rest of the token in `value` (a copy under CL_COPY_VALUES, or for a secret, whose
    // token text is then blanked) and sets `cursor` to null; a null cursor changes nothing. Never
    // rejects: always 0.
    [[nodiscard]] int compile_text(const char*& cursor, CmdLine& cmd, CmdTextValue& value);
};

class CmdArgText : public CmdArgTextBase {
  public:
    CmdArgText(char opt_char, const char* keyword, const char* value_name, const char* description,
               unsigned syntax);
    CmdArgText(const char* value_name, const char* description, unsigned syntax);
    // A secret's copy is overwritten before it goes back to the heap.
    ~CmdArgText() override;

    [[nodiscard]] int compile(const char*& cursor, CmdLine& cmd) override;

    CmdTextValue value;  // each accepted compile replaces the previous value
};

// Supplies the boolean conversion to the kinds derived from it.
class CmdArgSwitchBase : public CmdArg {
  public:
    using CmdArg::CmdArg;

    // A null cursor gives `dflt`. One modifier character is taken: '!', '^', '~' toggle, '+'
    // and '1' set, '-' and '0' clear. After a keyword match (SEEN_BY_WORD) any other text is
    // read whole as yes/no/true/false/on/off or an abbreviation of one; an ambiguous "o" or an
    // unknown word writes a message and returns -1 with `value` unchanged. Without a keyword
    // match any other character is left unconsumed and `value` becomes `dflt`.
    [[nodiscard]] int compile_switch(const char*& cursor, CmdLine& cmd, bool& value, bool dflt);
};

class CmdArgSwitch : public CmdArgSwitchBase {
  public:
    CmdArgSwitch(char opt_char, const char* keyword, const char* description, unsigned syntax);

    [[nodiscard]] int compile(const char*& cursor, CmdLine& cmd) override;

    bool value = false;
};

// Shown in the usage listing only; the parser never matches it.
class CmdArgNote : public CmdArg {
  public:
    CmdArgNote(char opt_char, const char* keyword, const char* description, unsigned syntax);

    [[nodiscard]] bool is_note() const override;
    [[nodiscard]] int compile(const char*& cursor, CmdLine& cmd) override;
};

// The name of 0.1, kept for one release so that programs written for it still build; the
// compiler warns where one is used.
using CmdArgSeen [[deprecated("renamed cmd_arg_seen in 0.2")]] = cmd_arg_seen;

}  // namespace ostrelargs
