// SPDX-License-Identifier: MIT
// The usage printer: whole usage texts against golden files, USAGE_LEVEL, the synopsis layout,
// descriptor texts in every syntax and layout, and paragraph wrapping.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cmdline/cmd_arg.h"
#include "cmdline/cmd_internal.h"
#include "cmdline/cmd_line.h"
#include "tests/support/case_names.h"
#include "tests/support/cmdline_test_util.h"

using namespace ostrelargs;  // the argument library under test

namespace {

// The command under test, cmd, comes from sample_tool. Inheriting it as protected keeps it
// reachable in the test bodies, which GoogleTest compiles as classes derived from this one, and in
// UsageLevelTest further down.
class SampleTest : public ::testing::Test, protected sample_tool {
  protected:
    // Prints into a local string stream and also checks that usage() hands back the very stream it
    // was given, so callers can chain output. The addresses are compared because streams have no
    // equality of their own.
    std::string usage_at(int level) {
        std::ostringstream out;
        EXPECT_EQ(&cmd.usage(out, level), &out);
        return out.str();
    }
};

// Keeps the line feed, since the synopsis output ends with one. If the text has no line feed,
// find() gives npos, npos + 1 wraps to 0 and the result is an empty string.
std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n') + 1);
}

TEST_F(SampleTest, FullUsageMatchesGolden) {
    EXPECT_EQ(usage_at(SHOW_ALL), read_golden("usage_sample.txt"));
}

// Setting both marks stands in for a command line that used both spellings. Titles then take the
// form "-e|--encrypt", 12 characters instead of 2, which pushes the descriptions to the right.
TEST_F(SampleTest, BothSyntaxesMoveTheTextColumn) {
    cmd.marks = MARK_CHAR_SEEN | MARK_WORD_SEEN;
    EXPECT_EQ(usage_at(SHOW_ALL), read_golden("usage_both_syntaxes.txt"));
}

TEST_F(SampleTest, LevelsBelowAll) {
    EXPECT_EQ(usage_at(SHOW_NOTHING), "");
    EXPECT_EQ(usage_at(SHOW_SYNOPSIS), "Usage: tool [-e] [-k String] input-file\n");
    EXPECT_EQ(usage_at(7), read_golden("usage_sample.txt"));  // anything else prints all
    EXPECT_EQ(usage_at(-1), read_golden("usage_sample.txt"));
}

// Covers the overload without a stream argument: it writes to cmd.err_stream and falls back to
// std::cerr when that pointer is null.
TEST_F(SampleTest, LevelOnlyGoesToTheErrorStream) {
    std::ostringstream err;
    cmd.err_stream = &err;
    EXPECT_EQ(&cmd.usage(SHOW_SYNOPSIS), &err);
    EXPECT_EQ(err.str(), "Usage: tool [-e] [-k String] input-file\n");
    cmd.err_stream = nullptr;
    // The capture must exist before the call below. It swaps the buffer inside std::cerr and
    // leaves the stream object in place, so the address check still holds while the text lands in
    // the string.
    StreamCapture cerr(std::cerr);
    EXPECT_EQ(&cmd.usage(SHOW_SYNOPSIS), &std::cerr);
    EXPECT_EQ(cerr.text(), "Usage: tool [-e] [-k String] input-file\n");
}

// With no marks and no options the result is the character syntax. The marks stay at "both" from
// the fifth check on, so the last two checks show that an option outranks them.
TEST_F(SampleTest, CurrentSyntaxFollowsOptionsThenMarks) {
    EXPECT_EQ(cmd.current_syntax(), SYNTAX_CHARS);
    cmd.marks = MARK_WORD_SEEN;
    EXPECT_EQ(cmd.current_syntax(), SYNTAX_WORDS);
    cmd.marks = MARK_CHAR_SEEN;
    EXPECT_EQ(cmd.current_syntax(), SYNTAX_CHARS);
    cmd.marks = MARK_CHAR_SEEN | MARK_WORD_SEEN;
    EXPECT_EQ(cmd.current_syntax(), SYNTAX_BOTH);
    cmd.options |= CL_CHARS_ONLY;
    EXPECT_EQ(cmd.current_syntax(), SYNTAX_CHARS);
    // CL_CHARS_ONLY is still set here because of the |=, so both options are on at once and the
    // word syntax wins.
    cmd.options |= CL_WORDS_ONLY;  // tested first
    EXPECT_EQ(cmd.current_syntax(), SYNTAX_WORDS);
}

// --- USAGE_LEVEL ---

class UsageLevelEnv {
  public:
    // Remembers the caller's USAGE_LEVEL so that a test can change it freely. The value is copied
    // into a string because the pointer from getenv() may stop being valid once the environment is
    // modified.
    UsageLevelEnv() {
        const char* old = std::getenv("USAGE_LEVEL");
        had_ = old != nullptr;
        if (had_) saved_ = old;
    }
    // Puts back what the constructor found. A variable that was unset is removed again rather than
    // set to "", because the two mean different things to the printer: unset prints everything,
    // empty prints nothing.
    ~UsageLevelEnv() {
        if (had_) {
            setenv("USAGE_LEVEL", saved_.c_str(), 1);
        } else {
            unsetenv("USAGE_LEVEL");
        }
    }
    // Null removes the variable. The final 1 passed to setenv() makes it overwrite a value that is
    // already there.
    void set(const char* value) {
        if (value == nullptr) {
            unsetenv("USAGE_LEVEL");
        } else {
            setenv("USAGE_LEVEL", value, 1);
        }
    }

  private:
    // Tells "was unset" apart from "was set to an empty string"; saved_ is empty in both cases.
    bool had_ = false;
    std::string saved_;
};

// One environment setting and the level it must select. The table shows that a number may have
// leading blanks, a sign, a base prefix or trailing text: "1abc" counts as 1. An empty value
// selects SHOW_NOTHING, but " " and "abc", which hold no number, select SHOW_ALL.
struct LevelCase {
    const char* setting;  // null: unset
    int level;
};

// SampleTest is already a GoogleTest fixture, so the parameter is added through
// WithParamInterface. TestWithParam would bring in a second ::testing::Test base.
class UsageLevelTest : public SampleTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(UsageLevelTest, SelectsHowMuchIsPrinted) {
#ifdef _WIN32
    // The Windows runtime removes a variable set to "" (a child can still inherit one).
    if (GetParam().setting != nullptr && *GetParam().setting == '\0') {
        // GTEST_SKIP returns from the test body, so the environment is not touched in this case.
        GTEST_SKIP() << "an empty variable cannot be set in a Windows process";
    }
#endif
    // Must stay alive until the last check, because usage_at(SHOW_PER_ENV) reads the variable
    // again. Its destructor restores the old value even when a check fails.
    UsageLevelEnv env;
    env.set(GetParam().setting);
    EXPECT_EQ(env_usage_level(), GetParam().level);
    const std::string all = read_golden("usage_sample.txt");
    // The three expected texts come from one golden file: nothing, its first line, or the whole.
    // Levels other than SHOW_NOTHING and SHOW_SYNOPSIS, such as the 8 read from "010", expect the
    // whole text.
    const std::string expected = GetParam().level == SHOW_NOTHING    ? ""
                                 : GetParam().level == SHOW_SYNOPSIS ? first_line(all)
                                                                     : all;
    EXPECT_EQ(usage_at(SHOW_PER_ENV), expected);
}

// GoogleTest wants unique names made of letters, digits and underscores. Settings such as "1",
// "+1" and "  1" differ just in characters that a name cannot hold, so the index is passed along
// with the text.
std::string level_case_name(const ::testing::TestParamInfo<LevelCase>& info) {
    return numbered_case_name(info.index, text_or_null(info.param.setting));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Settings, UsageLevelTest, ::testing::Values(
    LevelCase{nullptr, SHOW_ALL},
    LevelCase{"", SHOW_NOTHING},
    LevelCase{"0", SHOW_NOTHING},
    LevelCase{"1", SHOW_SYNOPSIS},
    LevelCase{"0x1", SHOW_SYNOPSIS},
    LevelCase{"01", SHOW_SYNOPSIS},
    LevelCase{"  1", SHOW_SYNOPSIS},
    LevelCase{"+1", SHOW_SYNOPSIS},
    LevelCase{"1abc", SHOW_SYNOPSIS},
    LevelCase{"010", SHOW_ALL},      // octal 8
    LevelCase{"0x0", SHOW_NOTHING},
    LevelCase{"2", SHOW_ALL},
    LevelCase{"7", SHOW_ALL},
    LevelCase{"-1", SHOW_ALL},
    LevelCase{"abc", SHOW_ALL},
    LevelCase{" ", SHOW_ALL}), level_case_name);
// clang-format on

// --- listing edge cases ---

TEST(Usage, AllUnlistedPrintsNameAndEmptyLineOnly) {
    // The description starting with a semicolon keeps the switch out of both the synopsis and the
    // listing. With nothing left to list, the "Options/Arguments:" heading is dropped too, but the
    // empty line after the synopsis stays.
    CmdArgSwitch hidden('x', "hidden", "; not shown", 0);
    CmdLine cmd("tool", &hidden, nullptr);
    std::ostringstream out;
    cmd.usage(out, SHOW_ALL);
    EXPECT_EQ(out.str(), "Usage: tool\n\n");
}

// A null and an empty description behave alike: the switch has no listing entry, yet it still
// counts as listed, so the heading is printed with nothing below it. Compare the hidden switch
// above, which loses the heading.
TEST(Usage, DescriptorWithoutDescriptionIsOnlyInTheSynopsis) {
    CmdArgSwitch bare('e', "encrypt", nullptr, 0);
    CmdArgSwitch empty('x', "extra", "", 0);
    CmdLine cmd("tool", &bare, &empty, nullptr);
    std::ostringstream out;
    cmd.usage(out, SHOW_ALL);
    EXPECT_EQ(out.str(), "Usage: tool [-e] [-x]\n\nOptions/Arguments:\n");
}

TEST(Usage, NoteShowsItsDescriptionWithLineFeeds) {
    CmdArgNote version('v', "version", "tool v. 1\nby someone\n\nlast", 0);
    CmdLine cmd("tool", &version, nullptr);
    std::ostringstream out;
    cmd.usage(out, SHOW_ALL);
    // The text column: 8 blanks of indent, 2 characters for "-v" and a gap of 2. The empty line
    // inside the description also gets these 12 blanks, so it is not empty in the output.
    const std::string indent(12, ' ');
    EXPECT_EQ(out.str(), "Usage: tool [-v]\n\nOptions/Arguments:\n        -v  tool v. 1\n" +
                             indent + "by someone\n" + indent + "\n" + indent + "last\n");
}

TEST(Usage, EmptyDescriptionOfTheCommandIsLeftOut) {
    CmdArgSwitch sw('e', "encrypt", "e.", 0);
    CmdLine cmd("tool", &sw, nullptr);
    cmd.description = "";
    std::ostringstream out;
    cmd.usage(out, SHOW_ALL);
    EXPECT_EQ(out.str(), "Usage: tool [-e]\n\nOptions/Arguments:\n        -e  e.\n");
}

// The positional is registered first and the -z switch sits in a later group, yet the output runs
// -e, -z, input. Named arguments of the whole command are printed before the positionals, both in
// the synopsis and in the listing.
TEST(Usage, PositionalsComeAfterNamedArgumentsAcrossGroups) {
    CmdArgText input("input", "in.", FORM_POSITIONAL | FORM_VAL_NEEDED);
    CmdArgSwitch sw('e', "encrypt", "e.", 0);
    CmdArgSwitch later('z', "zed", "z.", 0);
    CmdLine cmd("tool", &input, &sw, nullptr);
    auto* extra = new CmdArgGroup;  // owned by cmd.groups
    // The group receives a pointer to a local descriptor. The descriptors are declared before cmd
    // and are therefore destroyed after it.
    extra->append(&later);
    cmd.groups->append(extra);
    std::ostringstream out;
    cmd.usage(out, SHOW_ALL);
    // The widest title, "input", sets the column for the rest: 5 characters plus a gap of 2, so
    // "-e" is followed by 5 blanks.
    EXPECT_EQ(out.str(),
              "Usage: tool [-e] [-z] input\n\nOptions/Arguments:\n"
              "        -e     e.\n        -z     z.\n        input  in.\n");
}

TEST(Usage, TextsOfAnyLengthPrintWhole) {
    const std::string long_word(300, 'w');
    // A '\0' character means that the switch has no short form. It is therefore shown by its word
    // even though SYNTAX_CHARS is asked for below.
    CmdArgSwitch sw('\0', long_word.c_str(), "long.", 0);
    CmdLine cmd("tool", &sw, nullptr);
    std::string text;
    // The length is 300 for the word, 2 for the dashes and 2 for the brackets.
    EXPECT_EQ(cmd.arg_syntax(sw, text, SYNTAX_CHARS, TEXT_SYNOPSIS), 304u);
    EXPECT_EQ(text, "[--" + long_word + "]");
    std::ostringstream out;
    cmd.usage(out, SHOW_ALL);
    // Too wide for the first line, so it starts on a continuation line; the title is longer
    // than its column, so the description goes below it.
    EXPECT_EQ(out.str(), "Usage: tool\n            [--" + long_word +
                             "]\n\nOptions/Arguments:\n        --" + long_word + "\n" +
                             std::string(9, ' ') + "long.\n");
}

// --- synopsis layout ---

class SynopsisTest : public ::testing::Test {
  protected:
    // The group stores raw pointers to these switches. Holding them through unique_ptr keeps their
    // addresses fixed while the vector grows.
    std::vector<std::unique_ptr<CmdArgSwitch>> switches;
    // The one-letter name makes "Usage: p" 8 characters long, which gives the starting column used
    // in SetUp() and an indent of 9 on continuation lines.
    CmdLine cmd{"p", nullptr};

    void SetUp() override {
        // Ten switches [-a] ... [-j] bring the column to 8 + 10 * 5 = 58.
        for (char c = 'a'; c <= 'j'; ++c) {
            switches.push_back(std::make_unique<CmdArgSwitch>(c, nullptr, "d", 0));
            user_group().append(switches.back().get());
        }
    }
    // Returns the first group that the walk over cmd.groups yields. The walker is a temporary, but
    // the group belongs to the list, so the reference stays good after this call.
    CmdArgGroup& user_group() { return *CmdGroupListWalk(*cmd.groups).next(); }
};

const char* const ten_switches = "Usage: p [-a] [-b] [-c] [-d] [-e] [-f] [-g] [-h] [-i] [-j]";

// The name has 20 letters, so 58 + 1 + 20 = 79 would just fill the line. It wraps all the same,
// because the first argument of the positional pass needs one column to spare. The next test
// places a named argument of the same width on the line.
TEST_F(SynopsisTest, FirstOfThePositionalPassNeedsOneColumnMore) {
    CmdArgText input("abcdefghijklmnopqrst", "d", FORM_POSITIONAL | FORM_VAL_NEEDED);
    user_group().append(&input);
    std::ostringstream out;
    // The return value is the width of the widest listing title, here the 20 letters of the
    // positional, which the listing uses for its column.
    EXPECT_EQ(cmd.print_synopsis(SYNTAX_CHARS, out, 79), 20u);
    EXPECT_EQ(out.str(), std::string(ten_switches) + "\n         abcdefghijklmnopqrst\n");
}

TEST_F(SynopsisTest, LaterArgumentMayEndInTheLastColumn) {
    // "-k " plus 17 letters is 20 characters, and with the blank before it 58 + 21 = 79.
    // FORM_NEEDED keeps the brackets away, which would otherwise add 2.
    CmdArgText key('k', nullptr, "abcdefghijklmnopq", "d", FORM_NEEDED | FORM_VAL_NEEDED);
    user_group().append(&key);
    std::ostringstream out;
    EXPECT_EQ(cmd.print_synopsis(SYNTAX_CHARS, out, 79), 20u);
    const std::string line = std::string(ten_switches) + " -k abcdefghijklmnopq";
    EXPECT_EQ(line.size(), 79u);
    EXPECT_EQ(out.str(), line + "\n");
}

// One letter more than in the test before: 58 + 1 + 21 = 80 no longer fits in 79, so -k moves to
// the next line. That line then has room, and [-z] joins it instead of starting another.
TEST_F(SynopsisTest, ContinuationLinesKeepFilling) {
    CmdArgText key('k', nullptr, "abcdefghijklmnopqr", "d", FORM_NEEDED | FORM_VAL_NEEDED);
    CmdArgSwitch last('z', nullptr, "d", 0);
    user_group().append(&key);
    user_group().append(&last);
    std::ostringstream out;
    EXPECT_EQ(cmd.print_synopsis(SYNTAX_CHARS, out, 79), 21u);
    EXPECT_EQ(out.str(), std::string(ten_switches) + "\n         -k abcdefghijklmnopqr [-z]\n");
}

TEST_F(SynopsisTest, WidestCountsListingWidths) {
    CmdArgText files('f', nullptr, "[name ...]", "d", 0);  // [-f [name ...]] lists as -f [name]
    user_group().append(&files);
    std::ostringstream out;
    // The listing form "-f [name]" is 9 wide, while the synopsis form "[-f [name ...]]" is 15. The
    // result must be the listing width, as it sizes the title column.
    EXPECT_EQ(cmd.print_synopsis(SYNTAX_CHARS, out, 79), 9u);
}

// --- arg_syntax ---

enum class Desc {
    Switch,
    Text,
    Positional,
    OptionalList,
    Joined,
    JoinedOptional,
    JoinedNeededList,
    CharOnly,
    WordOnly,
    OptionalPositionalList,
    NeededText,
};

struct SyntaxCase {
    // Names a descriptor of the fixture instead of pointing to it, because the parameter table is
    // built before a fixture object exists. pick() does the lookup inside the test.
    Desc desc;
    unsigned options;
    CmdLineSyntax syntax;
    cmd_text_layout layout;
    const char* text;
};

class ArgSyntaxTest : public ::testing::TestWithParam<SyntaxCase> {
  protected:
    CmdArgSwitch sw{'e', "encrypt", "d", 0};
    // Without FORM_NEEDED the synopsis puts the whole argument in brackets. FORM_VAL_NEEDED means
    // that the value itself is mandatory, so "String" gets none.
    CmdArgText text{'k', "key", "String", "d", FORM_VAL_NEEDED};
    CmdArgText positional{"input-file", "d", FORM_POSITIONAL | FORM_VAL_NEEDED};
    CmdArgText optional_list{'f', "file", "[name ...]", "d", 0};
    // FORM_VAL_JOINED attaches the value to the option: directly after a character, as in
    // "-kString", and with an equals sign after a word, as in "--key=String".
    CmdArgText joined{'k', "key", "String", "d", FORM_VAL_NEEDED | FORM_VAL_JOINED};
    // The value is optional, and its brackets are part of the value name. In the word form the
    // equals sign moves inside them: "--file[=name]".
    CmdArgText joined_optional{'f', "file", "[name]", "d", FORM_VAL_JOINED};
    // FORM_NEEDED removes the outer brackets. With both spellings shown, the dots are printed
    // once, after the pair: "-f[name]|--file[=name] ...". With the word alone they stay inside:
    // "--file[=name ...]".
    CmdArgText joined_needed_list{'f', "file", "[name ...]", "d", FORM_VAL_JOINED | FORM_NEEDED};
    // Has no word, as word_only below has no character. Asked for the missing spelling, such a
    // descriptor shows the one it has, unless CL_NO_FALLBACK is combined with the option that
    // allows just the other spelling; then the text is empty.
    CmdArgSwitch char_only{'c', nullptr, "d", 0};
    CmdArgText word_only{'\0', "word", "W", "d", FORM_VAL_NEEDED};
    CmdArgText optional_positional_list{"[file ...]", "d", FORM_POSITIONAL};
    CmdArgText needed_text{'k', "key", "String", "d", FORM_NEEDED | FORM_VAL_NEEDED};
    // Has no descriptors of its own. arg_syntax() takes the descriptor as an argument and needs
    // cmd for its options.
    CmdLine cmd{"tool", nullptr};

    const CmdArg& pick(Desc d) const {
        switch (d) {
            case Desc::Switch:
                return sw;
            case Desc::Text:
                return text;
            case Desc::Positional:
                return positional;
            case Desc::OptionalList:
                return optional_list;
            case Desc::Joined:
                return joined;
            case Desc::JoinedOptional:
                return joined_optional;
            case Desc::JoinedNeededList:
                return joined_needed_list;
            case Desc::CharOnly:
                return char_only;
            case Desc::WordOnly:
                return word_only;
            case Desc::OptionalPositionalList:
                return optional_positional_list;
            case Desc::NeededText:
                return needed_text;
        }
        // The cases above cover the enumerators and return, so this line serves a value outside
        // them and gives the function a result on that path.
        return sw;
    }
};

TEST_P(ArgSyntaxTest, Formats) {
    const SyntaxCase& c = GetParam();
    cmd.options = c.options;
    // Old content proves that arg_syntax() replaces the string rather than appending to it. This
    // matters most in the cases that expect "", where the buffer must end up cleared.
    std::string buf = "stale";
    EXPECT_EQ(cmd.arg_syntax(pick(c.desc), buf, c.syntax, c.layout), std::strlen(c.text));
    EXPECT_EQ(buf, c.text);
}

constexpr cmd_text_layout SYN = TEXT_SYNOPSIS;
constexpr cmd_text_layout LIST = TEXT_LISTING;

// Texts repeat in the table: "input-file" is expected for several syntaxes and in both layouts.
// The layout word tells some of these apart and the index the others.
std::string syntax_case_name(const ::testing::TestParamInfo<SyntaxCase>& info) {
    return numbered_case_name(info.index,
                              std::string(info.param.layout == SYN ? "synopsis " : "listing ") +
                                  text_or_null(info.param.text));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Examples, ArgSyntaxTest, ::testing::Values(
    SyntaxCase{Desc::Switch, 0, SYNTAX_CHARS, SYN, "[-e]"},
    SyntaxCase{Desc::Switch, 0, SYNTAX_WORDS, SYN, "[--encrypt]"},
    SyntaxCase{Desc::Switch, 0, SYNTAX_BOTH, LIST, "-e|--encrypt"},
    SyntaxCase{Desc::Text, 0, SYNTAX_CHARS, SYN, "[-k String]"},
    SyntaxCase{Desc::Text, 0, SYNTAX_WORDS, SYN, "[--key String]"},
    SyntaxCase{Desc::Text, 0, SYNTAX_BOTH, LIST, "-k|--key String"},
    SyntaxCase{Desc::Positional, 0, SYNTAX_CHARS, SYN, "input-file"},
    SyntaxCase{Desc::Positional, 0, SYNTAX_WORDS, SYN, "input-file"},
    SyntaxCase{Desc::Positional, 0, SYNTAX_BOTH, LIST, "input-file"},
    SyntaxCase{Desc::OptionalList, 0, SYNTAX_CHARS, SYN, "[-f [name ...]]"},
    SyntaxCase{Desc::OptionalList, 0, SYNTAX_WORDS, SYN, "[--file [name ...]]"},
    SyntaxCase{Desc::OptionalList, 0, SYNTAX_BOTH, LIST, "-f|--file [name]"},
    SyntaxCase{Desc::Joined, 0, SYNTAX_CHARS, SYN, "[-kString]"},
    SyntaxCase{Desc::Joined, 0, SYNTAX_WORDS, SYN, "[--key=String]"},
    SyntaxCase{Desc::Joined, 0, SYNTAX_BOTH, LIST, "-kString|--key=String"}), syntax_case_name);

// Mostly option combinations. CL_PLUS_WORDS turns "--key" into "+key", but together with
// CL_WORDS_ONLY the word gets a single dash, "-key". The syntax argument decides which spellings
// appear: with SYNTAX_BOTH, the Switch case prints both although CL_CHARS_ONLY is set.
INSTANTIATE_TEST_SUITE_P(More, ArgSyntaxTest, ::testing::Values(
    SyntaxCase{Desc::Joined, 0, SYNTAX_BOTH, SYN, "[-kString|--key=String]"},
    SyntaxCase{Desc::Joined, CL_PLUS_WORDS, SYNTAX_BOTH, LIST, "-kString|+key=String"},
    SyntaxCase{Desc::JoinedOptional, 0, SYNTAX_BOTH, LIST, "-f[name]|--file[=name]"},
    SyntaxCase{Desc::JoinedOptional, 0, SYNTAX_BOTH, SYN, "[-f[name]|--file[=name]]"},
    SyntaxCase{Desc::JoinedOptional, 0, SYNTAX_CHARS, LIST, "-f[name]"},
    SyntaxCase{Desc::JoinedOptional, 0, SYNTAX_WORDS, LIST, "--file[=name]"},
    SyntaxCase{Desc::JoinedNeededList, 0, SYNTAX_BOTH, SYN, "-f[name]|--file[=name] ..."},
    SyntaxCase{Desc::JoinedNeededList, 0, SYNTAX_WORDS, SYN, "--file[=name ...]"},
    SyntaxCase{Desc::Text, CL_PLUS_WORDS, SYNTAX_BOTH, LIST, "-k|+key String"},
    SyntaxCase{Desc::Text, CL_PLUS_WORDS, SYNTAX_WORDS, LIST, "+key String"},
    SyntaxCase{Desc::Text, CL_WORDS_ONLY | CL_PLUS_WORDS, SYNTAX_WORDS, LIST, "-key String"},
    SyntaxCase{Desc::Text, 0, SYNTAX_CHARS, LIST, "-k String"},
    SyntaxCase{Desc::NeededText, 0, SYNTAX_CHARS, SYN, "-k String"},
    SyntaxCase{Desc::CharOnly, 0, SYNTAX_WORDS, SYN, "[-c]"},
    SyntaxCase{Desc::CharOnly, 0, SYNTAX_BOTH, LIST, "-c"},
    SyntaxCase{Desc::CharOnly, CL_WORDS_ONLY, SYNTAX_WORDS, LIST, "-c"},
    SyntaxCase{Desc::CharOnly, CL_WORDS_ONLY | CL_NO_FALLBACK, SYNTAX_WORDS, LIST, ""},
    SyntaxCase{Desc::CharOnly, CL_CHARS_ONLY | CL_NO_FALLBACK, SYNTAX_CHARS, LIST, "-c"},
    SyntaxCase{Desc::WordOnly, 0, SYNTAX_CHARS, LIST, "--word W"},
    SyntaxCase{Desc::WordOnly, 0, SYNTAX_BOTH, SYN, "[--word W]"},
    SyntaxCase{Desc::WordOnly, CL_CHARS_ONLY | CL_NO_FALLBACK, SYNTAX_CHARS, LIST, ""},
    SyntaxCase{Desc::Switch, CL_CHARS_ONLY | CL_NO_FALLBACK, SYNTAX_BOTH, LIST, "-e|--encrypt"},
    SyntaxCase{Desc::OptionalPositionalList, 0, SYNTAX_CHARS, SYN, "[file ...]"},
    SyntaxCase{Desc::OptionalPositionalList, 0, SYNTAX_BOTH, LIST, "file"},
    // A positional descriptor never looks at the syntax.
    SyntaxCase{Desc::Positional, 0, static_cast<CmdLineSyntax>(7), LIST, "input-file"}), syntax_case_name);
// clang-format on

TEST(ArgSyntaxDeathTest, UnknownSyntaxIsAnInternalError) {
    // A switch is used here because a positional ignores the syntax and would accept the value 7,
    // as the last table entry shows.
    CmdArgSwitch sw('e', "encrypt", "d", 0);
    CmdLine cmd("tool", &sw, nullptr);
    std::string buf;
    // The call ends the process, so GoogleTest runs it in a child process and checks its exit code
    // and error output. The pattern is anchored at both ends, so extra output before or after the
    // message fails the test.
    EXPECT_EXIT((void)cmd.arg_syntax(sw, buf, static_cast<CmdLineSyntax>(7), TEXT_LISTING),
                ::testing::ExitedWithCode(127),
                "^\\*\\*\\* Internal error in class CmdLine\\.\n"
                "\tunknown CmdLineSyntax value \\(7\\)\\.\n$");
}

// --- print_paragraph ---

struct ParagraphCase {
    const char* name;
    // Total columns of a line. If the indent is wider than this, as with width 10 and indent 20,
    // the indent is dropped and the output is "t ab".
    unsigned width;
    unsigned indent;
    const char* title;
    // Includes the gap before the text. A title that does not fit moves the text to the next line.
    // When indent and title column use up the width, as with 5 + 5 of 10, the text follows the
    // title directly: "     tab".
    unsigned title_width;
    // Null and "" differ: a null text still ends the line, while an empty one prints the title
    // column and no line feed.
    const char* text;
    std::string expected;
};

class ParagraphTest : public ::testing::TestWithParam<ParagraphCase> {};

TEST_P(ParagraphTest, Wraps) {
    const ParagraphCase& c = GetParam();
    std::ostringstream out;
    // Sets an alignment explicitly, so that a printer which switches the stream to left alignment
    // and leaves it that way is caught by the flags check at the end.
    out << std::right;
    const auto flags = out.flags();
    print_paragraph(out, c.width, c.indent, c.title, c.title_width, c.text);
    EXPECT_EQ(out.str(), c.expected);
    EXPECT_EQ(out.flags(), flags);
}

// Named strings because ParagraphCase keeps a bare pointer, and a temporary would be gone before
// the test runs. With width 79 and text starting after 12 columns, 67 letters fit on the first
// line and 33 go to the second.
const std::string long_keyword(100, 'a');
// After the line feed, the second line holds 5 blanks of indent, the text's own blank and 14
// letters, which makes 20 columns; the 15th letter goes to a third line. Breaking at that leading
// blank would make no progress, so the run is cut instead.
const std::string blank_then_run = "x\n " + std::string(15, 'c');

// Width 20, indent 2, title "t" in 3 columns: the text starts in column 6 and a character in
// column 20 is one too many unless it is the only way to make progress.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Rules, ParagraphTest, ::testing::Values(
    ParagraphCase{"FitsOnOneLine", 20, 2, "t", 3, "aaaa bbbb", "  t  aaaa bbbb\n"},
    ParagraphCase{"BreaksAtTheLastBlank", 20, 2, "t", 3, "aaaa bbbb cccc dddd",
                  "  t  aaaa bbbb cccc\n     dddd\n"},
    ParagraphCase{"DropsAllBlanksAtTheBreak", 20, 2, "t", 3, "aaaa bbbb cccc   dddd",
                  "  t  aaaa bbbb cccc\n     dddd\n"},
    ParagraphCase{"SkipsLineBreaksAfterAWrap", 20, 2, "t", 3, "aaaa bbbb cccc \ndddd",
                  "  t  aaaa bbbb cccc\n     dddd\n"},
    ParagraphCase{"TabCountsEightAndStartsTheNextLine", 20, 2, "t", 3, "aaaa\tbbbbbbbb",
                  "  t  aaaa\n     \tbbbbbbb\n     b\n"},
    ParagraphCase{"LineFeedIndentsTheNextLine", 20, 2, "t", 3, "ab\ncd", "  t  ab\n     cd\n"},
    ParagraphCase{"CarriageReturnToo", 20, 2, "t", 3, "ab\rcd", "  t  ab\r     cd\n"},
    ParagraphCase{"FormFeedToo", 20, 2, "t", 3, "ab\fcd", "  t  ab\f     cd\n"},
    ParagraphCase{"TrailingLineFeedAddsNothing", 20, 2, "t", 3, "ab\n", "  t  ab\n"},
    ParagraphCase{"TwoLineFeedsGiveAnIndentOnlyLine", 20, 2, "t", 3, "ab\n\ncd",
                  "  t  ab\n     \n     cd\n"},
    ParagraphCase{"BlankStartingASegmentIsNoBreak", 20, 2, "t", 3, blank_then_run.c_str(),
                  "  t  x\n      " + std::string(14, 'c') + "\n     c\n"},
    ParagraphCase{"LongWordIsCutAtTheWidth", 79, 8, "-x", 4, long_keyword.c_str(),
                  "        -x  " + std::string(67, 'a') + "\n" + std::string(12, ' ') +
                      std::string(33, 'a') + "\n"},
    ParagraphCase{"LongTitleMovesTextBelow", 40, 2, "-k|--key String", 4, "x",
                  "  -k|--key String\n      x\n"},
    ParagraphCase{"NullTitleAndText", 20, 2, nullptr, 3, nullptr, "     \n"},
    ParagraphCase{"EmptyTextHasNoLineEnd", 20, 2, "t", 3, "", "  t  "},
    ParagraphCase{"IndentWiderThanTheLine", 10, 20, "t", 2, "ab", "t ab\n"},
    ParagraphCase{"TitleColumnTooWide", 10, 5, "t", 5, "ab", "     tab\n"}),
    [](const ::testing::TestParamInfo<ParagraphCase>& param_info) { return param_info.param.name; });
// clang-format on

}  // namespace
