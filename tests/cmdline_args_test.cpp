// SPDX-License-Identifier: MIT
// Descriptor construction (description trimming, value-name parsing, form settling and their
// messages) and the kinds: text values, switches and notes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cmdline/cmd_arg.h"
#include "cmdline/cmd_line.h"
#include "tests/support/case_names.h"
#include "tests/support/cmdline_test_util.h"

using namespace ostrelargs;  // the argument library under test

namespace {

// Shared ending of the syntax messages. The tests compare captured output in full, so the tab and
// the newline count.
const char* const syntax_tail = "\t(error occurred in CmdArg constructor)\n";

// Quotes the declaration as the caller wrote it, brackets and spaces included: "[file" gives the
// line *** Syntax error in value "[file". and then the tail.
std::string syntax_error(const char* declared) {
    return std::string("*** Syntax error in value \"") + declared + "\".\n" + syntax_tail;
}

// --- value names ---

struct ValueNameCase {
    // One declaration with the name, ownership, form bits and error text it must produce. A faulty
    // declaration still yields a usable name and form next to its messages.
    const char* declared;
    const char* value_name;
    // True when the descriptor must hold its own copy of the name. Of the declarations listed,
    // just the plain "file" can be used as it stands; even leading blanks lead to a copy.
    bool copied;
    unsigned form;
    std::string messages;
};

class ValueNameTest : public ::testing::TestWithParam<ValueNameCase> {};

TEST_P(ValueNameTest, ParsesNameFormAndMessages) {
    const ValueNameCase& c = GetParam();
    // Must come before the descriptor, because the messages are written while it is being
    // constructed.
    StreamCapture err(std::cerr);
    CmdArgText arg('f', "file", c.declared, "a file", 0);
    EXPECT_STREQ(arg.value_name, c.value_name);
    // Compares addresses, not text: a borrowed name is the caller's own pointer, while a copy has
    // the same letters at another address.
    EXPECT_EQ(arg.value_name == c.declared, !c.copied);
    // The ownership flag has to agree with the pointer check above. A flag set for a borrowed name
    // would free the caller's string, and one missing for a copy would leak it.
    EXPECT_EQ(arg.valname_owned != 0, c.copied);
    EXPECT_EQ(arg.form, c.form);
    EXPECT_EQ(err.text(), c.messages);
}

// These are std::string objects so that + can join them to a literal; two literals cannot be
// added.
const std::string unmatched_close = "Error: unmatched ']'.\n";
const std::string unmatched_open = "Error: unmatched '['.\n";

std::string value_name_case_name(const ::testing::TestParamInfo<ValueNameCase>& info) {
    return numbered_case_name(info.index, info.param.declared);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Declarations, ValueNameTest, ::testing::Values(
    ValueNameCase{"file", "file", false, FORM_VAL_NEEDED, ""},
    ValueNameCase{"  file", "file", true, FORM_VAL_NEEDED, ""},
    ValueNameCase{"[file]", "file", true, FORM_VAL_OPTIONAL, ""},
    // The closing bracket must follow the name at once.
    ValueNameCase{"[ file ]", "file", true, FORM_VAL_OPTIONAL,
                  "Error: unexpected token \"]\".\n" + syntax_error("[ file ]")},
    ValueNameCase{"file...", "file", true, FORM_VAL_NEEDED | FORM_MANY, ""},
    ValueNameCase{"file ...", "file", true, FORM_VAL_NEEDED | FORM_MANY, ""},
    ValueNameCase{"[file ...]", "file", true, FORM_VAL_OPTIONAL | FORM_MANY, ""},
    ValueNameCase{"[file] ...", "file", true, FORM_VAL_OPTIONAL | FORM_MANY, ""},
    ValueNameCase{"file]", "file", true, FORM_VAL_OPTIONAL,
                  unmatched_close + syntax_error("file]")},
    ValueNameCase{"[file", "file", true, FORM_VAL_OPTIONAL,
                  unmatched_open + syntax_error("[file")},
    ValueNameCase{"[file ...", "file", true, FORM_VAL_OPTIONAL | FORM_MANY,
                  unmatched_open + syntax_error("[file ...")},
    ValueNameCase{"file.txt", "file", true, FORM_VAL_NEEDED,
                  "Error: unexpected token \".txt\".\n" + syntax_error("file.txt")},
    ValueNameCase{"two words", "two", true, FORM_VAL_NEEDED,
                  "Error: unexpected token \"words\".\n" + syntax_error("two words")},
    ValueNameCase{"file ... more", "file", true, FORM_VAL_NEEDED | FORM_MANY,
                  "Error: unexpected token \"more\".\n" + syntax_error("file ... more")},
    // Two faults in one declaration: both are named before the one syntax line.
    ValueNameCase{"file] x", "file", true, FORM_VAL_OPTIONAL,
                  unmatched_close + "Error: unexpected token \"x\".\n" + syntax_error("file] x")}), value_name_case_name);
// clang-format on

TEST(ValueName, BorrowedNameIsNeverFreed) {
    // A heap string the test frees itself: a descriptor that freed it too would be a double free
    // under ASan.
    std::string name = "file";
    {
        // The inner scope destroys the descriptor while the string still exists, so a wrong free
        // happens before the final check.
        CmdArgText arg('f', "file", name.c_str(), "d", 0);
        // Same address, so the name really is borrowed and the string has to outlive the
        // descriptor.
        EXPECT_EQ(arg.value_name, name.c_str());
    }
    EXPECT_EQ(name, "file");
}

TEST(ValueName, EmptyBracketsLeaveTheDefaultNameAndNoLeak) {
    // "[]" makes an empty copy, which settling drops; the leak checker sees if it is lost.
    CmdArgText arg('f', "file", "[]", "d", 0);
    // The brackets make the value optional but supply no name, so the default "value" is used.
    EXPECT_STREQ(arg.value_name, "value");
    // The default is not a heap copy, so the ownership flag must be cleared along with the dropped
    // empty name.
    EXPECT_EQ(arg.valname_owned, 0u);
    EXPECT_EQ(arg.form, FORM_VAL_OPTIONAL);
}

// --- settling the form ---

enum class Ctor { Valued, Plain, Positional };

// One row gives the constructor arguments first and then the settled state that must result.
struct SettleCase {
    // Used directly as the gtest case name, so it must be unique and made of letters and digits.
    const char* name;
    // Selects the constructor and with it the fields that matter: Plain ignores value_name,
    // Positional ignores opt_char and keyword.
    Ctor ctor;
    char opt_char;
    const char* keyword;
    const char* value_name;
    // The bits passed in; the next field holds the bits expected afterwards. In the OstrelKey row,
    // 5 must come out as FORM_NEEDED | FORM_VAL_NEEDED.
    unsigned syntax;
    unsigned form;
    // Null here means the settled pointer must be null, not empty: the nameless value row passes
    // the keyword "" and expects null back.
    const char* settled_keyword;
    const char* settled_value_name;
    bool reports_no_name;
};

class SettleFormTest : public ::testing::TestWithParam<SettleCase> {};

TEST_P(SettleFormTest, Settles) {
    const SettleCase& c = GetParam();
    // Capturing starts before the switch, since settling and its error report take place in the
    // constructors.
    StreamCapture err(std::cerr);
    // On the heap because the kind is known only at run time. The checks below read the common
    // base fields.
    CmdArg* arg = nullptr;
    switch (c.ctor) {
        case Ctor::Valued:
            arg = new CmdArgText(c.opt_char, c.keyword, c.value_name, "d", c.syntax);
            break;
        case Ctor::Plain:
            arg = new CmdArgSwitch(c.opt_char, c.keyword, "d", c.syntax);
            break;
        case Ctor::Positional:
            arg = new CmdArgText(c.value_name, "d", c.syntax);
            break;
    }
    EXPECT_EQ(arg->form, c.form);
    // EXPECT_STREQ accepts two null pointers as equal but keeps null apart from "", which the rows
    // with no keyword or value name rely on.
    EXPECT_STREQ(arg->keyword, c.settled_keyword);
    EXPECT_STREQ(arg->value_name, c.settled_value_name);
    const std::string no_name =
        "*** Error: non-positional CmdArg has no character or keyword name!\n"
        "\t(error occurred in CmdArg constructor)\n";
    // Comparing with the empty string also makes the test fail when a row that should settle
    // quietly prints something.
    EXPECT_EQ(err.text(), c.reports_no_name ? no_name : "");
    // Deletes through the base pointer, which needs a virtual destructor in CmdArg. The checks
    // above are EXPECTs, so a failed one still reaches this line.
    delete arg;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Forms, SettleFormTest, ::testing::Values(
    SettleCase{"OptionalAndNeededKeepsNeeded", Ctor::Plain, 'a', "all", nullptr,
               FORM_VAL_OPTIONAL | FORM_VAL_NEEDED, FORM_VAL_NEEDED, "all", "value", false},
    SettleCase{"ApartAndJoinedClearsBoth", Ctor::Plain, 'a', "all", nullptr,
               FORM_VAL_APART | FORM_VAL_JOINED, 0, "all", nullptr, false},
    SettleCase{"SyntaxKeepsLowEightBits", Ctor::Plain, 'a', "all", nullptr,
               0x100 | FORM_MANY, FORM_MANY, "all", nullptr, false},
    SettleCase{"PositionalNeedingValueIsNeeded", Ctor::Positional, 0, nullptr, "file",
               FORM_POSITIONAL, FORM_POSITIONAL | FORM_VAL_NEEDED | FORM_NEEDED, nullptr, "file",
               false},
    SettleCase{"OptionalPositionalLosesNeeded", Ctor::Positional, 0, nullptr, "[file]",
               FORM_POSITIONAL | FORM_NEEDED, FORM_POSITIONAL | FORM_VAL_OPTIONAL, nullptr, "file",
               false},
    SettleCase{"OstrelKey", Ctor::Valued, 'k', "key", "String", 5,
               FORM_NEEDED | FORM_VAL_NEEDED, "key", "String", false},
    SettleCase{"OstrelInputFile", Ctor::Positional, 0, nullptr, "input-file", 68,
               FORM_POSITIONAL | FORM_VAL_NEEDED | FORM_NEEDED, nullptr, "input-file", false},
    // Made positional only by the last step, so FORM_NEEDED is not added.
    SettleCase{"NamelessValueBecomesPositional", Ctor::Valued, 0, "", "file", 0,
               FORM_POSITIONAL | FORM_VAL_NEEDED, nullptr, "file", false},
    SettleCase{"NamelessWithoutValueIsReported", Ctor::Plain, 0, nullptr, nullptr, 0, 0,
               nullptr, nullptr, true},
    SettleCase{"EmptyNameWithValueBecomesValue", Ctor::Valued, 'a', "all", "", FORM_VAL_NEEDED,
               FORM_VAL_NEEDED, "all", "value", false},
    SettleCase{"EmptyNameWithoutValueTakesNone", Ctor::Valued, 'a', "all", "", 0, 0, "all",
               nullptr, false},
    SettleCase{"UndeclaredNameWithValueIsValue", Ctor::Plain, 'a', nullptr, nullptr,
               FORM_VAL_OPTIONAL, FORM_VAL_OPTIONAL, nullptr, "value", false}),
    [](const ::testing::TestParamInfo<SettleCase>& param_info) { return param_info.param.name; });
// clang-format on

TEST(Settle, EveryFormBitThroughTheMaskSettlesTheConflicts) {
    // 0x1ff sets the eight form bits and one more, 0x100, which must be masked off before the
    // conflicts are settled.
    CmdArgSwitch arg('x', "x", "d", 0x1ff);
    // 0xff: OPTIONAL dropped for NEEDED, JOINED and APART both dropped, positional with a needed
    // value keeps NEEDED.
    EXPECT_EQ(arg.form, 0xffu & ~(FORM_VAL_OPTIONAL | FORM_VAL_JOINED | FORM_VAL_APART));
    // This constructor takes no value name, yet the settled form needs a value, so the default
    // name is filled in.
    EXPECT_STREQ(arg.value_name, "value");
}

// --- descriptions ---

struct DescriptionCase {
    // Leading white space goes first, then a single ';' marks the argument as unlisted, then white
    // space after it goes too: "  ;  \n text" becomes "text". A second ';' is text, so ";;x"
    // leaves ";x", and a ';' further in, as in "a; b", has no effect.
    const char* declared;
    const char* trimmed;
    bool unlisted;
};

class DescriptionTest : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(DescriptionTest, Trims) {
    const DescriptionCase& c = GetParam();
    // The syntax is 0, so FORM_UNLISTED can come from the description alone.
    CmdArgSwitch arg('e', "encrypt", c.declared, 0);
    EXPECT_STREQ(arg.description, c.trimmed);
    EXPECT_EQ((arg.form & FORM_UNLISTED) != 0, c.unlisted);
    // Trimming moves within the caller's string, never copies it.
    if (c.declared != nullptr) {
        EXPECT_GE(arg.description, c.declared);
        // The upper bound is inclusive because ";" leaves an empty description that points at the
        // string's own terminator, one past the ';'.
        EXPECT_LE(arg.description, c.declared + std::strlen(c.declared));
    }
}

std::string description_case_name(const ::testing::TestParamInfo<DescriptionCase>& info) {
    // The first row has a null description, which cannot be turned into a std::string directly.
    return numbered_case_name(info.index, text_or_null(info.param.declared));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Descriptions, DescriptionTest, ::testing::Values(
    DescriptionCase{nullptr, nullptr, false},
    DescriptionCase{"text", "text", false},
    DescriptionCase{" \t text", "text", false},
    DescriptionCase{"  ;  \n text", "text", true},
    DescriptionCase{";", "", true},
    DescriptionCase{"a; b", "a; b", false},
    DescriptionCase{";;x", ";x", true}), description_case_name);
// clang-format on

// --- text values ---

TEST(TextValue, BorrowedTextIsNotFreed) {
    std::string text = "abc";
    {
        // The inner scope makes the value's destructor run before the string is checked again.
        CmdTextValue value;
        // The first argument is the copy flag: 0 keeps the caller's pointer, 1 makes a copy that
        // the value owns.
        value.set(0, text.c_str());
        EXPECT_EQ(value.text, text.c_str());
        EXPECT_FALSE(value.owned);
    }
    EXPECT_EQ(text, "abc");
}

TEST(TextValue, CopyIsOwnedAndFreedByTheNextSet) {
    std::string text = "abc";
    CmdTextValue value;
    value.set(1, text.c_str());
    // A different address with the same text shows a real copy was made.
    EXPECT_NE(value.text, text.c_str());
    EXPECT_STREQ(value.text, "abc");
    EXPECT_TRUE(value.owned);
    text[0] = 'X';  // the copy does not follow the original
    EXPECT_STREQ(value.text, "abc");
    value.set(0, "def");  // frees the copy (the leak checker would see it otherwise)
    EXPECT_FALSE(value.owned);
    EXPECT_STREQ(value.text, "def");
}

TEST(TextValue, OwnedNullFreesNothing) {
    CmdTextValue value;
    // Asking for a copy of null stores null but still sets the owned flag, so the destructor at
    // the end of the test must cope with an owned null.
    value.set(1, nullptr);
    EXPECT_EQ(value.text, nullptr);
    EXPECT_TRUE(value.owned);
}

// Regression: copying the value's own text must not read it after freeing it.
TEST(TextValue, CopyOfItsOwnTextSurvives) {
    CmdTextValue value;
    value.set(1, "abc");
    // The argument is the very buffer that this call replaces, so the new copy has to be made
    // before the old one is released.
    value.set(1, value.text);
    EXPECT_STREQ(value.text, "abc");
}

class KindsTest : public ::testing::Test {
  protected:
    // The two arguments come before cmd because members are initialized in declaration order and
    // cmd is given their addresses. They are also destroyed after it.
    CmdArgSwitch encrypt{'e', "encrypt", "encrypt", 0};
    CmdArgText key{'k', "key", "String", "key", FORM_VAL_NEEDED};
    // The argument list ends with a null pointer, which must stay last when arguments are added.
    CmdLine cmd{"tool", &encrypt, &key, nullptr};
    std::ostringstream err;

    // Sends this command line's messages to err, so the tests can compare them through err.str().
    void SetUp() override { cmd.err_stream = &err; }
};

TEST_F(KindsTest, TextPointsIntoTheTokenUnlessCopying) {
    const char* token = "-kabc";
    // Skips the "-k", so the cursor stands on "abc", the value joined to its option character.
    const char* cursor = token + 2;
    EXPECT_EQ(key.compile(cursor, cmd), 0);
    // A null cursor after the call means the whole text was taken and nothing in the token is left
    // to read.
    EXPECT_EQ(cursor, nullptr);
    // The value is the address inside the token, so without the copy option the token must live as
    // long as the value.
    EXPECT_EQ(key.value.text, token + 2);

    cmd.options |= CL_COPY_VALUES;
    // The first call set the cursor to null, so it has to be placed on the value again.
    cursor = token + 2;
    EXPECT_EQ(key.compile(cursor, cmd), 0);
    EXPECT_NE(key.value.text, token + 2);
    EXPECT_STREQ(key.value.text, "abc");
    EXPECT_TRUE(key.value.owned);
}

TEST_F(KindsTest, TextWithoutCursorKeepsItsValue) {
    key.value.set(0, "default");
    // A null cursor on entry means no value text was given. That counts as success and leaves the
    // default set above.
    const char* cursor = nullptr;
    EXPECT_EQ(key.compile(cursor, cmd), 0);
    EXPECT_STREQ(key.value.text, "default");
}

TEST_F(KindsTest, TextGivenTwiceKeepsTheSecond) {
    // compile takes the cursor by reference and changes it, so each text needs its own pointer
    // variable.
    const char* first = "one";
    const char* second = "two";
    EXPECT_EQ(key.compile(first, cmd), 0);
    EXPECT_EQ(key.compile(second, cmd), 0);
    EXPECT_STREQ(key.value.text, "two");
}

// A switch matched by option character: one modifier character at most.
struct SwitchCharCase {
    const char* text;  // null: no value text
    // The state before the call and the state expected after it. Both are needed since "!" and "~"
    // invert the state while the other modifiers set it.
    bool before;
    bool after;
    int consumed;  // characters the cursor moved; -1 for null afterwards
};

class SwitchByCharTest : public KindsTest, public ::testing::WithParamInterface<SwitchCharCase> {};

TEST_P(SwitchByCharTest, TakesOneModifier) {
    const SwitchCharCase& c = GetParam();
    encrypt.value = c.before;
    // Must be set before compile, as it decides how the text is read: here "yes" just turns the
    // switch on and consumes nothing, while after a keyword it is read as a word.
    encrypt.seen = SEEN_BY_CHAR;
    const char* cursor = c.text;
    EXPECT_EQ(encrypt.compile(cursor, cmd), 0);
    EXPECT_EQ(encrypt.value, c.after);
    if (c.text == nullptr) {
        EXPECT_EQ(cursor, nullptr);
    } else {
        // For "-k" the cursor moves by one and stands on the k; for "x" it stays, although the
        // switch is turned on.
        EXPECT_EQ(cursor, c.text + c.consumed);
    }
    EXPECT_EQ(err.str(), "");
}

// The starting state is part of the name because "!" is listed twice, once from each state.
std::string switch_char_case_name(const ::testing::TestParamInfo<SwitchCharCase>& info) {
    return numbered_case_name(
        info.index, text_or_null(info.param.text) + (info.param.before ? " from on" : " from off"));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Modifiers, SwitchByCharTest, ::testing::Values(
    SwitchCharCase{nullptr, false, true, 0},
    SwitchCharCase{"", false, true, 0},    // last character of its token
    SwitchCharCase{"-", true, false, 1},
    SwitchCharCase{"0", true, false, 1},
    SwitchCharCase{"+", false, true, 1},
    SwitchCharCase{"1", false, true, 1},
    SwitchCharCase{"!", false, true, 1},
    SwitchCharCase{"!", true, false, 1},
    SwitchCharCase{"^", true, false, 1},
    SwitchCharCase{"~", false, true, 1},
    SwitchCharCase{"x", false, true, 0},   // -ex: the x is left for the next option
    SwitchCharCase{"yes", false, true, 0},  // words count only after a keyword
    SwitchCharCase{"-k", true, false, 1}), switch_char_case_name);
// clang-format on

// A switch matched by keyword: the whole text is a boolean word or one modifier.
struct SwitchWordCase {
    // Words match in either case and may be shortened while they stay unambiguous: "Tr" is true
    // and "of" is off, but "o" fits both on and off. Longer text such as "yesterday" does not
    // match "yes".
    const char* text;
    bool before;
    bool after;
    // 0 or -1. In the rows with -1 the switch must keep its earlier state, so "o" from on stays
    // on.
    int result;
    const char* message;  // after "tool: "
};

class SwitchByWordTest : public KindsTest, public ::testing::WithParamInterface<SwitchWordCase> {};

TEST_P(SwitchByWordTest, ReadsBooleanWords) {
    const SwitchWordCase& c = GetParam();
    encrypt.value = c.before;
    encrypt.seen = SEEN_BY_WORD;
    const char* cursor = c.text;
    EXPECT_EQ(encrypt.compile(cursor, cmd), c.result);
    EXPECT_EQ(encrypt.value, c.after);
    // An empty message in the row means no output at all. Otherwise the text is prefixed with the
    // program name given to cmd and ends in a newline.
    const std::string expected = *c.message ? std::string("tool: ") + c.message + "\n" : "";
    EXPECT_EQ(err.str(), expected);
}

std::string switch_word_case_name(const ::testing::TestParamInfo<SwitchWordCase>& info) {
    return numbered_case_name(
        info.index, text_or_null(info.param.text) + (info.param.before ? " from on" : " from off"));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Words, SwitchByWordTest, ::testing::Values(
    SwitchWordCase{"yes", false, true, 0, ""},
    SwitchWordCase{"no", true, false, 0, ""},
    SwitchWordCase{"Tr", false, true, 0, ""},
    SwitchWordCase{"f", true, false, 0, ""},
    SwitchWordCase{"n", true, false, 0, ""},
    SwitchWordCase{"YES", false, true, 0, ""},
    SwitchWordCase{"Y", false, true, 0, ""},
    SwitchWordCase{"OFF", true, false, 0, ""},
    SwitchWordCase{"of", true, false, 0, ""},
    SwitchWordCase{"on", false, true, 0, ""},
    SwitchWordCase{"o", true, true, -1, "ambiguous boolean value \"o\"."},
    SwitchWordCase{"O", false, false, -1, "ambiguous boolean value \"O\"."},
    SwitchWordCase{"maybe", false, false, -1, "unknown boolean value \"maybe\"."},
    SwitchWordCase{"yesterday", true, true, -1, "unknown boolean value \"yesterday\"."},
    SwitchWordCase{"", false, false, -1, "unknown boolean value \"\"."}), switch_word_case_name);
// clang-format on

TEST_F(KindsTest, KeywordTextIsConsumedWholeEvenWhenRejected) {
    encrypt.seen = SEEN_BY_WORD;
    const char* good = "no";
    EXPECT_EQ(encrypt.compile(good, cmd), 0);
    // Null after an accepted word: the cursor does not stop at the terminator, as it does after a
    // modifier.
    EXPECT_EQ(good, nullptr);
    const char* bad = "maybe";
    EXPECT_NE(encrypt.compile(bad, cmd), 0);
    // The rejected word is consumed too, so a caller that carries on after the error does not meet
    // "maybe" again.
    EXPECT_EQ(bad, nullptr);
}

TEST_F(KindsTest, KeywordModifierConsumesOneCharacter) {
    encrypt.seen = SEEN_BY_WORD;
    // Starts from on, so the "-" has a visible effect.
    encrypt.value = true;
    const char* text = "-";
    EXPECT_EQ(encrypt.compile(text, cmd), 0);
    EXPECT_FALSE(encrypt.value);
    // A modifier moves the cursor by one character and leaves it on the terminator: an empty
    // string here, not null as after a word.
    EXPECT_STREQ(text, "");
}

TEST_F(KindsTest, SilentSwitchRejectsWithoutMessage) {
    cmd.options |= CL_SILENT;
    encrypt.seen = SEEN_BY_WORD;
    const char* text = "maybe";
    // CL_SILENT suppresses the message but not the failure, so the caller must still look at the
    // return value.
    EXPECT_EQ(encrypt.compile(text, cmd), -1);
    EXPECT_EQ(err.str(), "");
}

TEST_F(KindsTest, NoteAcceptsAndChangesNothing) {
    CmdArgNote note('v', "version", "v 1", 0);
    EXPECT_TRUE(note.is_note());
    EXPECT_FALSE(encrypt.is_note());
    EXPECT_FALSE(key.is_note());
    const char* text = "abc";
    // A note reports success without touching the cursor, so the text is still there for whatever
    // reads it next.
    EXPECT_EQ(note.compile(text, cmd), 0);
    EXPECT_STREQ(text, "abc");
}

}  // namespace
