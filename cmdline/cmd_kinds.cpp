// SPDX-License-Identifier: MIT
// The argument kinds: text values, boolean switches and notes, and how each compiles its value.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <ostream>

#include "cmdline/cmd_arg.h"
#include "cmdline/cmd_internal.h"
#include "cmdline/cmd_line.h"
#include "platform/command_line.h"
#include "platform/secret_memory.h"
#include "platform/secure_wipe.h"

namespace ostrelargs {

CmdTextValue::~CmdTextValue() {
    free_owned();
}

void CmdTextValue::free_owned() {
    if (!owned) return;
    if (secret_size_ != 0) {
        platform::release_secret_memory(const_cast<char*>(text), secret_size_);
    } else {
        delete[] const_cast<char*>(text);
    }
}

void CmdTextValue::set(int copy, const char* new_text, bool secret) {
    // Copy before freeing: new_text may be the very text we own.
    const char* stored = new_text;
    std::size_t stored_secret_size = 0;
    if (copy != 0 && new_text != nullptr) {
        const std::size_t length = std::strlen(new_text);
        char* duplicate =
            secret ? static_cast<char*>(platform::acquire_secret_memory(length + 1)) : nullptr;
        if (duplicate != nullptr) {
            stored_secret_size = length + 1;
        } else {
            duplicate = new char[length + 1];
        }
        std::memcpy(duplicate, new_text, length + 1);
        stored = duplicate;
    }
    free_owned();
    text = stored;
    owned = copy != 0;
    secret_size_ = stored_secret_size;
}

namespace {

// Overwrites a secret value that a later one replaces, so the earlier key of `-k a -k b` does not
// stay readable for the rest of the run. A new text that lies inside the old one (a source
// handing out the same storage again) is kept.
void forget_replaced_secret(const CmdTextValue& value, const char* new_text) {
    if (value.text == nullptr) return;
    char* old = const_cast<char*>(value.text);
    const std::size_t length = std::strlen(old);
    const auto at = reinterpret_cast<std::uintptr_t>(new_text);
    const auto start = reinterpret_cast<std::uintptr_t>(old);
    if (at >= start && at <= start + length) return;
    if (value.owned) {
        platform::secure_wipe(old, length);
    } else {
        platform::wipe_argument_text(old, length);
    }
}

}  // namespace

int CmdArgTextBase::compile_text(const char*& cursor, CmdLine& cmd, CmdTextValue& value) {
    if (cursor == nullptr) return 0;
    if (secret) {
        forget_replaced_secret(value, cursor);
        // Taken into a copy of our own and gone from the token at once, so the process's command
        // line no longer shows it while the parse goes on (a prompt for another argument may wait
        // there for minutes). The token is the source's, writable as argv is.
        value.set(1, cursor, true);
        char* token_text = const_cast<char*>(cursor);
        platform::wipe_argument_text(token_text, std::strlen(token_text));
    } else {
        value.set((cmd.options & CL_COPY_VALUES) ? 1 : 0, cursor);
    }
    cursor = nullptr;
    return 0;
}

CmdArgText::CmdArgText(char opt_c, const char* kw, const char* val_name, const char* desc,
                       unsigned syntax)
    : CmdArgTextBase(opt_c, kw, val_name, desc, syntax) {}

CmdArgText::CmdArgText(const char* val_name, const char* desc, unsigned syntax)
    : CmdArgTextBase(val_name, desc, syntax) {}

CmdArgText::~CmdArgText() {
    if (secret && value.owned && value.text != nullptr) {
        platform::secure_wipe(const_cast<char*>(value.text), std::strlen(value.text));
    }
}

int CmdArgText::compile(const char*& cursor, CmdLine& cmd) {
    return compile_text(cursor, cmd, value);
}

namespace {

struct bool_word {
    const char* word;
    bool value;
};

// "o" alone could be on or off, so it is caught between the two halves of the table.
// clang-format off
constexpr bool_word bool_words_first[] = {
    {"yes", true}, {"no", false}, {"true", true}, {"false", false},
};
constexpr bool_word bool_words_last[] = {
    {"on", true}, {"off", false},
};
// clang-format on

template <std::size_t N>
const bool_word* find_bool_word(const bool_word (&words)[N], const char* text) {
    for (const bool_word& entry : words) {
        if (match_word(entry.word, text, 0) != 0) return &entry;
    }
    return nullptr;
}

}  // namespace

int CmdArgSwitchBase::compile_switch(const char*& cursor, CmdLine& cmd, bool& value, bool dflt) {
    if (cursor == nullptr) {
        value = dflt;
        return 0;
    }
    const char* start = cursor;
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(*cursor)));
    ++cursor;
    switch (c) {
        case '!':
        case '^':
        case '~':
            value = !value;
            return 0;
        case '+':
        case '1':
            value = true;
            return 0;
        case '-':
        case '0':
            value = false;
            return 0;
        default:
            break;
    }
    if (!(seen & SEEN_BY_WORD)) {
        // After an option character the text may be the next option of the same token.
        cursor = start;
        value = dflt;
        return 0;
    }
    cursor = nullptr;
    const bool_word* found = find_bool_word(bool_words_first, start);
    if (found == nullptr) {
        if ((start[0] == 'o' || start[0] == 'O') && start[1] == '\0') {
            report(cmd, "ambiguous boolean value \"", start, "\".");
            return -1;
        }
        found = find_bool_word(bool_words_last, start);
    }
    if (found == nullptr) {
        report(cmd, "unknown boolean value \"", start, "\".");
        return -1;
    }
    value = found->value;
    return 0;
}

CmdArgSwitch::CmdArgSwitch(char opt_c, const char* kw, const char* desc, unsigned syntax)
    : CmdArgSwitchBase(opt_c, kw, desc, syntax) {}

int CmdArgSwitch::compile(const char*& cursor, CmdLine& cmd) {
    bool state = value;
    const int result = compile_switch(cursor, cmd, state, true);
    value = state;
    return result;
}

CmdArgNote::CmdArgNote(char opt_c, const char* kw, const char* desc, unsigned syntax)
    : CmdArg(opt_c, kw, desc, syntax) {}

bool CmdArgNote::is_note() const {
    return true;
}

int CmdArgNote::compile(const char*& /*cursor*/, CmdLine& /*cmd*/) {
    return 0;
}

}  // namespace ostrelargs
