// SPDX-License-Identifier: MIT
// The CmdLine object (construction, program name, error stream, quit), the help arguments, and
// descriptor lookup with compile_value and arg_error.
#include <gtest/gtest.h>

#include <cstddef>  // NULL
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cmdline/cmd_arg.h"
#include "cmdline/cmd_help.h"
#include "cmdline/cmd_internal.h"
#include "cmdline/cmd_line.h"
#include "tests/support/case_names.h"
#include "tests/support/cmdline_test_util.h"

using namespace ostrelargs;  // the argument library under test

namespace {

// Copies the group pointers out in list order so that tests can index them: [0] is the user group
// and [1] the help group, with groups added later behind them. The pointers are borrowed, so the
// result must not outlive cmd.
std::vector<CmdArgGroup*> groups_of(const CmdLine& cmd) {
    std::vector<CmdArgGroup*> out;
    CmdGroupListWalk walk(*cmd.groups);
    while (CmdArgGroup* group = walk.next()) out.push_back(group);
    return out;
}

// Keeps the order of the links, so comparing the result with a braced list checks membership and
// order in one step.
std::vector<CmdArg*> args_of(const CmdArgGroup& group) {
    std::vector<CmdArg*> out;
    CmdArgGroupWalk walk(group);
    while (CmdArg* arg = walk.next()) out.push_back(arg);
    return out;
}

// Global because record_quit has no object to write to. The count survives from one test to the
// next, so a test that checks it sets it to 0 first.
int quit_calls = 0;
// No test here quits with -1, so this value means that the handler has not run since the last
// reset.
int quit_status = -1;

// Returns 40 + status rather than status, so that a test can tell the handler's result from the
// number passed in: quit(2) must give 42. Because it returns at all, the code that called quit
// carries on and can be checked in the same process.
int record_quit(int status) {
    ++quit_calls;
    quit_status = status;
    return 40 + status;
}

// --- construction ---

TEST(CmdLineObject, ConstructsUserGroupThenDefaultGroup) {
    CmdArgSwitch e('e', "encrypt", "d", 0);
    CmdArgText k('k', "key", "String", "d", FORM_VAL_NEEDED);
    // k goes before e although e is declared first and sorts first, so a group that ordered its
    // descriptors in some other way would fail the check below.
    CmdLine cmd("tool", &k, &e, nullptr);
    EXPECT_EQ(cmd.options, CL_POS_ENDS_OPTS);
    EXPECT_EQ(cmd.state, PEND_NONE);
    EXPECT_EQ(cmd.marks, 0u);
    EXPECT_EQ(cmd.status, PARSE_OK);
    EXPECT_EQ(cmd.compile_count, 0);
    EXPECT_EQ(cmd.description, nullptr);
    EXPECT_EQ(cmd.pending_arg, nullptr);
    EXPECT_EQ(cmd.err_stream, nullptr);
    EXPECT_EQ(cmd.quit_handler, nullptr);
    // Ownership is split: the list owns its groups, but neither group owns its descriptors. That
    // is what allows descriptors on the stack and help objects that several CmdLine objects share.
    EXPECT_TRUE(cmd.groups->owns_items);

    const auto groups = groups_of(cmd);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_FALSE(groups[0]->owns_items);
    EXPECT_FALSE(groups[1]->owns_items);
    // The order of the call is the order of the group.
    EXPECT_EQ(args_of(*groups[0]), (std::vector<CmdArg*>{&k, &e}));
    EXPECT_EQ(args_of(*groups[1]), (std::vector<CmdArg*>{&help_arg_question(), &help_arg_help()}));
}

TEST(CmdLineObject, NoDescriptorsGivesAnEmptyUserGroup) {
    CmdLine cmd("tool", nullptr);
    const auto groups = groups_of(cmd);
    ASSERT_EQ(groups.size(), 2u);
    // The user group is made even when it has nothing to hold, so the help group keeps index 1.
    EXPECT_EQ(groups[0]->count, 0);
    EXPECT_EQ(groups[1]->count, 2);
}

TEST(CmdLineObject, NullInsideTheListEndsIt) {
    CmdArgSwitch a('a', "a", "d", 0);
    CmdArgSwitch b('b', "b", "d", 0);
    CmdArg* none = nullptr;
    CmdLine cmd("tool", &a, none, &b, nullptr);
    EXPECT_EQ(args_of(*groups_of(cmd)[0]), (std::vector<CmdArg*>{&a}));
}

// The list's end as C programs and older C++ write it, and lists that need no end.
TEST(CmdLineObject, ListEndsInNullOrZeroOrNeedsNoEnd) {
    CmdArgSwitch a('a', "a", "d", 0);
    CmdArgSwitch b('b', "b", "d", 0);
    const std::vector<CmdArg*> both{&a, &b};
    // Has to be in place before the constructors run, because a bad list end is reported on
    // std::cerr during construction.
    StreamCapture err(std::cerr);
    CmdLine with_null("tool", &a, &b, NULL);
    CmdLine with_zero("tool", &a, &b, 0);
    CmdLine braced("tool", {&a, &b});
    EXPECT_EQ(args_of(*groups_of(with_null)[0]), both);
    EXPECT_EQ(args_of(*groups_of(with_zero)[0]), both);
    EXPECT_EQ(args_of(*groups_of(braced)[0]), both);
    EXPECT_EQ(err.text(), "");
}

TEST(CmdLineObject, ListBuiltAtRunTime) {
    // Declared before cmd and therefore destroyed after it; list and cmd hold plain pointers into
    // these objects.
    std::vector<std::unique_ptr<CmdArgSwitch>> owned;
    std::vector<CmdArg*> list;
    for (const char* word : {"alpha", "beta", "gamma"}) {
        owned.push_back(std::make_unique<CmdArgSwitch>(word[0], word, "d", 0));
        list.push_back(owned.back().get());
    }
    CmdLine cmd("tool", list);
    EXPECT_EQ(args_of(*groups_of(cmd)[0]), list);
    EXPECT_EQ(cmd.find_by_char('g'), owned[2].get());
    // The list is read once: changing the vector afterwards changes nothing.
    list.clear();
    EXPECT_EQ(cmd.find_by_char('b'), owned[1].get());

    // The null at index 1 ends a vector just as it ends an argument list: alpha is taken and
    // gamma, behind it, is not.
    list = {owned[0].get(), nullptr, owned[2].get()};
    CmdLine cut("tool", list);
    EXPECT_EQ(args_of(*groups_of(cut)[0]), (std::vector<CmdArg*>{owned[0].get()}));
    CmdLine empty("tool", std::vector<CmdArg*>{});
    EXPECT_EQ(groups_of(empty)[0]->count, 0);
}

// Only 0 can be a null pointer; another number is a mistake in the declaration.
TEST(CmdLineObject, NumberOtherThanZeroAtTheEndIsReported) {
    CmdArgSwitch a('a', "a", "d", 0);
    StreamCapture err(std::cerr);
    // The 5 ends the list like a null would, so a before it is still registered. The report goes
    // to std::cerr, as err_stream can't be set until the object exists.
    CmdLine cmd("tool", &a, 5);
    EXPECT_EQ(args_of(*groups_of(cmd)[0]), (std::vector<CmdArg*>{&a}));
    EXPECT_EQ(err.text(),
              "*** Error: the descriptor list ends in a number other than 0.\n"
              "\t(error occurred in CmdLine constructor)\n");
}

TEST(CmdLineObject, DestructionLeavesDescriptorsAndSharedHelp) {
    auto a = std::make_unique<CmdArgSwitch>('a', "a", "d", 0);
    // Made before first and still alive after it, with the same descriptor and the same help
    // objects in its groups. If a group deleted what it lists, the end of first would break
    // second.
    CmdLine second("two", a.get(), nullptr);
    { CmdLine first("one", a.get(), nullptr); }
    // Still whole after the other CmdLine went away (ASan would see a use after free).
    EXPECT_EQ(a->opt_char, 'a');
    EXPECT_EQ(second.find_by_char('?'), &help_arg_question());
    EXPECT_EQ(second.find_by_char('H'), &help_arg_help());
}

TEST(HelpArguments, AreSharedProcessWideAndUnlisted) {
    CmdLine one("one", nullptr);
    CmdLine two("two", nullptr);
    EXPECT_EQ(args_of(*groups_of(one)[1]), args_of(*groups_of(two)[1]));
    EXPECT_NE(groups_of(one)[1], groups_of(two)[1]);  // each CmdLine has its own group
    const CmdArgHelp& question = help_arg_question();
    const CmdArgHelp& help = help_arg_help();
    EXPECT_EQ(question.opt_char, '?');
    EXPECT_STREQ(question.keyword, "?");
    EXPECT_EQ(help.opt_char, 'H');
    EXPECT_STREQ(help.keyword, "Help");
    for (const CmdArgHelp* arg : {&question, &help}) {
        EXPECT_STREQ(arg->description, "print usage and exit.");
        EXPECT_EQ(arg->form, FORM_UNLISTED);
        EXPECT_EQ(arg->out, &std::cout);
        // Lookup by character or keyword skips notes, so a help argument that counted as a note
        // could not be found.
        EXPECT_FALSE(arg->is_note());
    }
}

// --- program name ---

struct BasenameCase {
    // May be null, which stands for a process started without a program name.
    const char* argv0;
    // What is left after dropping everything up to the last slash or backslash, then everything
    // from the last dot. For a/b\c.d.e that is first c.d.e, then c.d. In .profile the last dot is
    // the first character, so the name is empty.
    const char* prog_name;
};

class BasenameTest : public ::testing::TestWithParam<BasenameCase> {};

TEST_P(BasenameTest, NamesTheProgram) {
    CmdLine cmd(GetParam().argv0, nullptr);
    EXPECT_STREQ(cmd.prog_name, GetParam().prog_name);
}

// The null argv0 row has to pass through text_or_null, since a std::string must not be built from
// a null pointer.
std::string basename_case_name(const ::testing::TestParamInfo<BasenameCase>& info) {
    return numbered_case_name(info.index, text_or_null(info.param.argv0));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Paths, BasenameTest, ::testing::Values(
    BasenameCase{"C:\\tools\\prog.exe", "prog"},
    BasenameCase{"/usr/local/bin/prog", "prog"},
    BasenameCase{"a/b\\c.d.e", "c.d"},
    BasenameCase{"a\\b/c.d", "c"},
    BasenameCase{"prog", "prog"},
    BasenameCase{".profile", ""},
    BasenameCase{"dir/", ""},
    BasenameCase{nullptr, "<unknown-program>"}), basename_case_name);
// clang-format on

TEST(ProgName, BasenameOfNullIsNull) {
    // Null is passed through here; the text <unknown-program> appears in the prog_name that
    // CmdLine stores.
    EXPECT_EQ(prog_basename(nullptr), nullptr);
}

TEST(ProgName, SetProgNameReplacesTheName) {
    CmdLine cmd("tool", nullptr);
    cmd.set_prog_name("/bin/other.sh");
    EXPECT_STREQ(cmd.prog_name, "other");
    // Regression: renaming from its own name must not read the freed string.
    cmd.set_prog_name(cmd.prog_name);
    EXPECT_STREQ(cmd.prog_name, "other");
    // Null replaces the earlier name with the placeholder; it does not mean "keep the old one".
    cmd.set_prog_name(nullptr);
    EXPECT_STREQ(cmd.prog_name, "<unknown-program>");
}

// --- error stream and quit ---

TEST(ErrorStream, PrefixesTheProgramName) {
    CmdLine cmd("/x/tool.exe", nullptr);
    std::ostringstream err;
    cmd.err_stream = &err;
    // The call itself writes the "tool: " prefix and then hands back the stream. Call it once per
    // message and write the rest through the returned reference, or the prefix appears again in
    // the middle.
    std::ostream& stream = cmd.error_stream();
    EXPECT_EQ(&stream, &err);
    stream << "message." << '\n';
    EXPECT_EQ(err.str(), "tool: message.\n");
}

TEST(ErrorStream, EmptyProgramNameGivesNoPrefix) {
    // This name is reduced to an empty string. The colon and the space are then left out too, so
    // the message doesn't start with a bare ": ".
    CmdLine cmd(".profile", nullptr);
    std::ostringstream err;
    cmd.err_stream = &err;
    cmd.error_stream() << "message.";
    EXPECT_EQ(err.str(), "message.");
}

TEST(ErrorStream, DefaultsToStandardError) {
    CmdLine cmd(nullptr, nullptr);
    // Installed before error_stream() is called, because fetching the stream already writes the
    // prefix. err_stream stays null here, which selects std::cerr.
    StreamCapture err(std::cerr);
    EXPECT_EQ(&cmd.error_stream(), &std::cerr);
    EXPECT_EQ(err.text(), "<unknown-program>: ");
}

TEST(Quit, HandlerIsCalledAndItsResultReturned) {
    CmdLine cmd("tool", nullptr);
    cmd.quit_handler = record_quit;
    quit_calls = 0;
    EXPECT_EQ(cmd.quit(2), 42);
    EXPECT_EQ(quit_calls, 1);
    EXPECT_EQ(quit_status, 2);
}

TEST(QuitDeathTest, WithoutHandlerEndsTheProcess) {
    CmdLine cmd("tool", nullptr);
    // EXPECT_EXIT runs the statement in a child process, so the test program survives the exit.
    // The empty pattern accepts whatever is on standard error.
    EXPECT_EXIT(cmd.quit(3), ::testing::ExitedWithCode(3), "");
}

// --- lookup ---

// The sample program: note v, switch e, text k, positional input-file, then the help group.
class LookupTest : public ::testing::Test {
  protected:
    CmdArgNote version{'v', "version", "tool 1.0", 0};
    CmdArgSwitch encrypt{'e', "encrypt", "encrypt the file.", 0};
    CmdArgText key{'k', "key", "String", "the key.", FORM_VAL_NEEDED};
    CmdArgText input{"input-file", "file to process.", FORM_POSITIONAL | FORM_VAL_NEEDED};
    // Has to stay below the four descriptors: members are built in declaration order and destroyed
    // in reverse, so the descriptors exist for as long as cmd points to them.
    CmdLine cmd{"tool", &version, &encrypt, &key, &input, nullptr};
    std::ostringstream err;

    // The descriptors of the fixture are new for each test, but the two help objects belong to the
    // whole process and would carry their seen bits over from an earlier test.
    void SetUp() override {
        cmd.err_stream = &err;
        help_arg_question().seen = 0;
        help_arg_help().seen = 0;
    }
};

TEST_F(LookupTest, FindByCharInSearchOrder) {
    EXPECT_EQ(cmd.find_by_char('e'), &encrypt);
    EXPECT_EQ(cmd.find_by_char('k'), &key);
    EXPECT_EQ(cmd.find_by_char('H'), &help_arg_help());
    EXPECT_EQ(cmd.find_by_char('?'), &help_arg_question());
    EXPECT_EQ(cmd.find_by_char('v'), nullptr);  // notes are never found
    EXPECT_EQ(cmd.find_by_char('x'), nullptr);
    EXPECT_EQ(cmd.find_by_char('\0'), nullptr);  // not the positional's missing character
}

TEST_F(LookupTest, FindByCharFoldsCaseOnlyWhenAsked) {
    EXPECT_EQ(cmd.find_by_char('K'), nullptr);
    EXPECT_EQ(cmd.find_by_char('h'), nullptr);
    // The option is read at lookup time, so setting it after construction is enough.
    cmd.options |= CL_FOLD_CASE;
    EXPECT_EQ(cmd.find_by_char('K'), &key);
    EXPECT_EQ(cmd.find_by_char('h'), &help_arg_help());
}

TEST(Lookup, FoldedMatchEarlierWinsOverExactLater) {
    CmdArgSwitch upper('A', "upper", "d", 0);
    CmdArgSwitch lower('a', "lower", "d", 0);
    CmdLine cmd("tool", &upper, &lower, nullptr);
    EXPECT_EQ(cmd.find_by_char('a'), &lower);
    cmd.options |= CL_FOLD_CASE;
    EXPECT_EQ(cmd.find_by_char('a'), &upper);  // one pass: the first that meets either test
}

TEST_F(LookupTest, FindByWordExactAbbreviatedAndUnknown) {
    // Starts as true so that the check after the first lookup proves that a successful match also
    // writes the flag.
    bool ambiguous = true;
    // ~0u is a limit no word reaches, so the comparison runs to the terminator. Other tests pass 0
    // for the same effect.
    EXPECT_EQ(cmd.find_by_word("key", ~0u, ambiguous), &key);
    EXPECT_FALSE(ambiguous);
    EXPECT_EQ(cmd.find_by_word("ENC", ~0u, ambiguous), &encrypt);
    // The limit of 2 cuts the text to "ke", an abbreviation of key. Without it, the separator and
    // the value would be compared with the keyword and nothing would match.
    EXPECT_EQ(cmd.find_by_word("ke=s", 2, ambiguous), &key);
    EXPECT_EQ(cmd.find_by_word("help", ~0u, ambiguous), &help_arg_help());
    EXPECT_EQ(cmd.find_by_word("h", ~0u, ambiguous), &help_arg_help());
    EXPECT_EQ(cmd.find_by_word("?", ~0u, ambiguous), &help_arg_question());
    EXPECT_EQ(cmd.find_by_word("version", ~0u, ambiguous), nullptr);  // a note
    EXPECT_EQ(cmd.find_by_word("keys", ~0u, ambiguous), nullptr);
    EXPECT_FALSE(ambiguous);
}

struct WordOrderCase {
    const char* name;
    std::vector<const char*> keywords;  // declared in this order in the user group
    const char* typed;
    int found;  // index into keywords, -1 for none, -2 for the built-in Help
    bool ambiguous;
};

class WordOrderTest : public ::testing::TestWithParam<WordOrderCase> {};

// Within a group the order decides. An exact keyword wins if at most one abbreviation came before
// it: keyA, key, keyB gives key, while keyA, keyB, key is ambiguous and finds nothing. Groups are
// taken in turn, so "helpful" in the program's group answers even "Help", although the help group
// behind it has that exact word.
TEST_P(WordOrderTest, FollowsTheAmbiguityRules) {
    const WordOrderCase& c = GetParam();
    std::vector<std::unique_ptr<CmdArgSwitch>> args;
    for (const char* keyword : c.keywords) {
        // No option character, so that the keyword alone can match.
        args.push_back(std::make_unique<CmdArgSwitch>('\0', keyword, "d", 0));
    }
    CmdLine cmd("tool", nullptr);
    // The number of keywords differs from row to row, so they can't be written as constructor
    // arguments. They are appended to the user group, which keeps them ahead of the help group.
    for (auto& arg : args) groups_of(cmd)[0]->append(arg.get());
    // Starts as the opposite of the expected value, so a lookup that leaves the flag alone fails.
    bool ambiguous = !c.ambiguous;
    CmdArg* found = cmd.find_by_word(c.typed, 0, ambiguous);
    CmdArg* expected = c.found >= 0    ? args[static_cast<std::size_t>(c.found)].get()
                       : c.found == -2 ? static_cast<CmdArg*>(&help_arg_help())
                                       : nullptr;
    EXPECT_EQ(found, expected);
    EXPECT_EQ(ambiguous, c.ambiguous);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Orders, WordOrderTest, ::testing::Values(
    WordOrderCase{"TwoAbbreviationsBeforeExact", {"keyA", "keyB", "key"}, "key", -1, true},
    WordOrderCase{"ExactFirst", {"key", "keyA", "keyB"}, "key", 0, false},
    WordOrderCase{"ExactAfterOneAbbreviation", {"keyA", "key", "keyB"}, "key", 1, false},
    WordOrderCase{"SingleAbbreviation", {"keyA", "other"}, "ke", 0, false},
    WordOrderCase{"ProgramWordHidesHelp", {"helpful"}, "help", 0, false},
    WordOrderCase{"ProgramWordHidesHelpEvenSpelledOut", {"helpful"}, "Help", 0, false},
    WordOrderCase{"HelpWhenTheProgramHasNone", {"key"}, "HELP", -2, false},
    WordOrderCase{"AmbiguousInTheProgramGroup", {"hello", "helpful"}, "hel", -1, true}),
    [](const ::testing::TestParamInfo<WordOrderCase>& param_info) { return param_info.param.name; });
// clang-format on

TEST(Lookup, FirstGroupWithOneAbbreviationEndsTheSearch) {
    CmdArgSwitch key_a('\0', "keyA", "d", 0);
    CmdArgSwitch key_b('\0', "keyB", "d", 0);
    CmdLine cmd("tool", &key_a, nullptr);
    auto* third = new CmdArgGroup;  // owned by cmd.groups from here on
    third->append(&key_b);
    cmd.groups->append(third);
    bool ambiguous = true;
    // "key" abbreviates keyA in the first group and keyB in the third. One match settles the first
    // group, so the later one is not looked at and there is no ambiguity.
    EXPECT_EQ(cmd.find_by_word("key", 0, ambiguous), &key_a);
    EXPECT_FALSE(ambiguous);
    // Nothing in the first two groups fits "keyB", so the search does get to the third.
    EXPECT_EQ(cmd.find_by_word("keyB", 0, ambiguous), &key_b);
}

// The result is 2 for an exact match, 1 for an abbreviation and 0 for no match. An empty typed
// word abbreviates nothing, but it equals an empty keyword, just as null equals null.
struct MatchWordCase {
    const char* full;
    const char* typed;
    // How many typed characters count, with 0 meaning up to the terminator. "key=s" with 3 is
    // compared as "key" and gives 2; "ke=s" with 2 is compared as "ke" and gives 1.
    unsigned len;
    int result;
};

class MatchWordTest : public ::testing::TestWithParam<MatchWordCase> {};

TEST_P(MatchWordTest, Compares) {
    const MatchWordCase& c = GetParam();
    EXPECT_EQ(match_word(c.full, c.typed, c.len), c.result);
}

std::string match_word_case_name(const ::testing::TestParamInfo<MatchWordCase>& info) {
    return numbered_case_name(info.index, text_or_null(info.param.full) + " " +
                                              text_or_null(info.param.typed) + " len " +
                                              std::to_string(info.param.len));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Words, MatchWordTest, ::testing::Values(
    MatchWordCase{"Help", "h", 0, 1},
    MatchWordCase{"Help", "HELP", 0, 2},
    MatchWordCase{"key", "keys", 0, 0},
    MatchWordCase{"key", "ke=s", 2, 1},
    MatchWordCase{"key", "key=s", 3, 2},
    MatchWordCase{"key", "kex", 2, 1},     // the limit stops before the difference
    MatchWordCase{"key", "ke", ~0u, 1},
    MatchWordCase{"key", "", 0, 0},
    MatchWordCase{"key", "kay", 0, 0},
    MatchWordCase{"", "", 0, 2},
    MatchWordCase{"", "a", 0, 0},
    MatchWordCase{nullptr, "a", 0, 0},
    MatchWordCase{"a", nullptr, 0, 0},
    MatchWordCase{nullptr, nullptr, 0, 2}), match_word_case_name);
// clang-format on

TEST(MatchWord, SamePointerIsExact) {
    const char* word = "key";
    // Going by the limit of 1, "k" would be an abbreviation and give 1. The result 2 shows that
    // equal pointers are settled before the length is considered.
    EXPECT_EQ(match_word(word, word, 1), 2);
}

TEST(Lookup, FindPositionalTakesTheFirstUnseenThenTheLastApart) {
    CmdArgText first("first", "d", FORM_POSITIONAL | FORM_VAL_NEEDED);
    // A positional note between two real positionals: once first has been seen, the search must
    // step over it and reach second.
    CmdArgNote note('\0', nullptr, "d", FORM_POSITIONAL);
    CmdArgText second("second", "d", FORM_POSITIONAL | FORM_VAL_NEEDED);
    CmdArgSwitch named('n', "named", "d", 0);
    CmdLine cmd("tool", &named, &first, &note, &second, nullptr);
    EXPECT_EQ(cmd.find_positional(), &first);
    first.seen = SEEN_ARG | SEEN_BY_POS | SEEN_VAL_APART;
    EXPECT_EQ(cmd.find_positional(), &second);
    // Now neither positional is unseen. The last one whose value came from a token of its own
    // keeps taking further tokens, which is how a positional list grows.
    second.seen = SEEN_ARG | SEEN_BY_POS | SEEN_VAL_APART;
    EXPECT_EQ(cmd.find_positional(), &second);
    second.seen = SEEN_ARG;  // given, but not from a token of its own
    EXPECT_EQ(cmd.find_positional(), &first);
    first.seen = SEEN_ARG;
    // With neither an unseen positional nor one marked SEEN_VAL_APART, there is no descriptor to
    // take a plain token.
    EXPECT_EQ(cmd.find_positional(), nullptr);
}

TEST(Lookup, FindPositionalWithoutPositionalsIsNull) {
    CmdArgSwitch named('n', "named", "d", 0);
    CmdLine cmd("tool", &named, nullptr);
    EXPECT_EQ(cmd.find_positional(), nullptr);
}

// --- arg_error ---

enum class Which { Key, Input, WordOnly };

struct ArgErrorCase {
    const char* name;
    Which which;
    // The SEEN_BY bits count only together with SEEN_ARG. SEEN_BY_WORD alone still gives "-k",
    // because the descriptor is then named by its form and not by how it was typed.
    unsigned seen;
    unsigned options;
    // The text expected after "bad value for ". A keyword gets "--" by default, "+" with
    // CL_PLUS_WORDS and "-" with CL_WORDS_ONLY, which wins when both are set.
    const char* written;
};

class ArgErrorTest : public ::testing::TestWithParam<ArgErrorCase> {};

TEST_P(ArgErrorTest, NamesTheDescriptor) {
    const ArgErrorCase& c = GetParam();
    CmdArgText key('k', "key", "String", "d", FORM_VAL_NEEDED);
    CmdArgText input("input-file", "d", FORM_POSITIONAL | FORM_VAL_NEEDED);
    // Has no option character, so the message must fall back to the keyword even when the argument
    // was not given.
    CmdArgText word_only('\0', "word", "W", "d", FORM_VAL_NEEDED);
    CmdLine cmd("tool", &key, &input, &word_only, nullptr);
    std::ostringstream err;
    cmd.err_stream = &err;
    // Replaces the defaults instead of adding to them, so the row's flags are the only ones in
    // force.
    cmd.options = c.options;
    CmdArg& arg = c.which == Which::Key     ? static_cast<CmdArg&>(key)
                  : c.which == Which::Input ? static_cast<CmdArg&>(input)
                                            : static_cast<CmdArg&>(word_only);
    arg.seen = c.seen;
    // The stream comes back so that the caller can go on writing the same message; arg_error adds
    // no line end of its own.
    EXPECT_EQ(&cmd.arg_error("bad value for", arg), &err);
    EXPECT_EQ(err.str(), std::string("tool: bad value for ") + c.written);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Rows, ArgErrorTest, ::testing::Values(
    ArgErrorCase{"GivenByWord", Which::Key, SEEN_ARG | SEEN_BY_WORD, 0, "--key option"},
    ArgErrorCase{"GivenByWordPlus", Which::Key, SEEN_ARG | SEEN_BY_WORD, CL_PLUS_WORDS,
                 "+key option"},
    ArgErrorCase{"GivenByWordWordsOnly", Which::Key, SEEN_ARG | SEEN_BY_WORD,
                 CL_WORDS_ONLY | CL_PLUS_WORDS, "-key option"},
    ArgErrorCase{"GivenByChar", Which::Key, SEEN_ARG | SEEN_BY_CHAR, 0, "-k option"},
    ArgErrorCase{"GivenOtherwise", Which::Key, SEEN_ARG | SEEN_BY_POS, 0, "String argument"},
    ArgErrorCase{"GivenPositional", Which::Input, SEEN_ARG | SEEN_BY_POS, 0,
                 "input-file argument"},
    ArgErrorCase{"NotGivenPositional", Which::Input, 0, CL_WORDS_ONLY, "input-file argument"},
    ArgErrorCase{"NotGivenWordsOnly", Which::Key, 0, CL_WORDS_ONLY, "-key option"},
    ArgErrorCase{"NotGivenPrefersChar", Which::Key, SEEN_BY_WORD, 0, "-k option"},
    ArgErrorCase{"NotGivenWordOnly", Which::WordOnly, 0, 0, "--word option"},
    ArgErrorCase{"NotGivenWordOnlyPlus", Which::WordOnly, 0, CL_PLUS_WORDS, "+word option"}),
    [](const ::testing::TestParamInfo<ArgErrorCase>& param_info) { return param_info.param.name; });
// clang-format on

// --- compile_value ---

TEST_F(LookupTest, CompileValueCountsAndRecordsAcceptance) {
    const char* token = "-kabc";
    // Skips "-k", which leaves the cursor on "abc", as it would be after the option character was
    // matched.
    const char* cursor = token + 2;
    EXPECT_EQ(cmd.compile_value(key, cursor), 0);
    EXPECT_EQ(cmd.compile_count, 1);
    EXPECT_EQ(key.seen, SEEN_ARG | SEEN_VALUE);
    // Takes the value of compile_count at the moment of acceptance, 1 here and 2 after the second
    // call, so it records the order in which descriptors were given.
    EXPECT_EQ(key.seen_at, 1);
    // Compares addresses, not characters: the value is borrowed from the token, so the token has
    // to outlive it.
    EXPECT_EQ(key.value.text, token + 2);

    const char* again = "xyz";
    EXPECT_EQ(cmd.compile_value(key, again), 0);
    EXPECT_EQ(cmd.compile_count, 2);
    EXPECT_EQ(key.seen_at, 2);
    EXPECT_STREQ(key.value.text, "xyz");
}

TEST_F(LookupTest, RejectedCompileIsCountedButNotRecorded) {
    encrypt.seen = SEEN_BY_WORD;
    const char* cursor = "maybe";
    EXPECT_NE(cmd.compile_value(encrypt, cursor), 0);
    EXPECT_EQ(cmd.compile_count, 1);
    // The bit set before the call stays, and neither SEEN_ARG nor SEEN_VALUE is added.
    // compile_count has gone up all the same, so it counts attempts and not successes.
    EXPECT_EQ(encrypt.seen, SEEN_BY_WORD);
    EXPECT_EQ(encrypt.seen_at, 0);
    EXPECT_EQ(err.str(), "tool: unknown boolean value \"maybe\".\n");
}

TEST_F(LookupTest, UnconsumedTextGivesNoSeenValue) {
    // Decides how the switch treats the text. Matched by character it leaves "x" for the next
    // option of the cluster; matched by keyword, as in the test above, it reads the text as a
    // boolean.
    encrypt.seen = SEEN_BY_CHAR;
    const char* cursor = "x";  // -ex
    EXPECT_EQ(cmd.compile_value(encrypt, cursor), 0);
    EXPECT_STREQ(cursor, "x");
    EXPECT_EQ(encrypt.seen, SEEN_BY_CHAR | SEEN_ARG);
    EXPECT_TRUE(encrypt.value);
}

TEST_F(LookupTest, ConsumingPendingArgEndsTheWait) {
    cmd.pending_arg = &key;
    cmd.state = PEND_REQUIRED;
    // A null cursor means that there is no text. The compile succeeds, but the wait goes on
    // because nothing was used up.
    const char* none = nullptr;
    EXPECT_EQ(cmd.compile_value(key, none), 0);
    EXPECT_EQ(cmd.state, PEND_REQUIRED);  // nothing consumed

    const char* other = "x";
    encrypt.seen = SEEN_BY_CHAR;
    // Unlike the "x" of the test above, a "-" behind the option character is text that the switch
    // does consume.
    const char* minus = "-";
    EXPECT_EQ(cmd.compile_value(encrypt, minus), 0);
    EXPECT_EQ(cmd.state, PEND_REQUIRED);  // another descriptor consumed

    EXPECT_EQ(cmd.compile_value(key, other), 0);
    EXPECT_EQ(cmd.state, PEND_NONE);
    // Only the state is cleared. A pending_arg that isn't null therefore doesn't prove that a
    // value is still awaited; look at state for that.
    EXPECT_EQ(cmd.pending_arg, &key);
}

TEST_F(LookupTest, RejectedButConsumingPendingArgAlsoEndsTheWait) {
    encrypt.seen = SEEN_BY_WORD;
    cmd.pending_arg = &encrypt;
    cmd.state = PEND_OPTIONAL;
    const char* cursor = "maybe";
    EXPECT_NE(cmd.compile_value(encrypt, cursor), 0);
    // What ends the wait is that the text was consumed, not that it was accepted, so a refused
    // value doesn't leave the descriptor waiting for another one.
    EXPECT_EQ(cmd.state, PEND_NONE);
}

TEST(CompileValue, ListStaysPendingAfterConsumingAValue) {
    CmdArgText files('f', "file", "name", "d", FORM_VAL_NEEDED | FORM_MANY);
    CmdArgSwitch other('o', "other", "d", 0);
    CmdLine cmd("tool", &files, &other, nullptr);
    // Points at a different descriptor, so that the checks can tell when files takes over the
    // pending place.
    cmd.pending_arg = &other;
    const char* none = nullptr;
    EXPECT_EQ(cmd.compile_value(files, none), 0);
    EXPECT_EQ(cmd.pending_arg, &other);  // nothing consumed
    EXPECT_EQ(cmd.state, PEND_NONE);
    const char* value = "a";
    EXPECT_EQ(cmd.compile_value(files, value), 0);
    EXPECT_EQ(cmd.pending_arg, &files);
    // A list that consumed a value makes itself pending, even if it was not waiting before. The
    // state is optional because more values may follow but none has to.
    EXPECT_EQ(cmd.state, PEND_OPTIONAL);
    cmd.state = PEND_REQUIRED;
    const char* next = "b";
    EXPECT_EQ(cmd.compile_value(files, next), 0);
    // One value satisfies the requirement, so PEND_REQUIRED drops to PEND_OPTIONAL and the command
    // line may end here.
    EXPECT_EQ(cmd.state, PEND_OPTIONAL);
    // The text descriptor holds one value, so "b" has replaced "a"; the list form alone does not
    // collect.
    EXPECT_STREQ(files.value.text, "b");
}

// --- the help arguments' compile ---

class HelpTest : public ::testing::Test, protected sample_tool {
  protected:
    // The help objects and the quit counters live as long as the process, so what an earlier test
    // left in them has to be cleared.
    void SetUp() override {
        help_arg_help().seen = 0;
        help_arg_question().seen = 0;
        quit_calls = 0;
        quit_status = -1;
    }
};

TEST_F(HelpTest, PrintsFullUsageOnStandardOutputAndQuitsWithOne) {
    // This handler returns, so compile_value comes back with 0 and the rest can be checked.
    // Without it the process would end inside the call.
    cmd.quit_handler = record_quit;
    std::ostringstream err;
    cmd.err_stream = &err;
    for (CmdArgHelp* help : {&help_arg_question(), &help_arg_help()}) {
        quit_calls = 0;
        // Created anew on each pass, so the output of each help argument is compared with the
        // whole expected text by itself.
        StreamCapture out(std::cout);
        const char* cursor = "rest";
        EXPECT_EQ(cmd.compile_value(*help, cursor), 0);
        EXPECT_STREQ(cursor, "rest");  // not moved
        EXPECT_EQ(out.text(), read_golden("usage_sample.txt"));
        EXPECT_EQ(quit_calls, 1);
        EXPECT_EQ(quit_status, 1);
        // The mask drops the other bits. The argument counts as given but without a value, because
        // "rest" was not consumed.
        EXPECT_EQ(help->seen & (SEEN_ARG | SEEN_VALUE), SEEN_ARG);
    }
    EXPECT_EQ(err.str(), "");
}

TEST_F(HelpTest, KeywordSeenPrintsKeywords) {
    cmd.quit_handler = record_quit;
    // Set by hand to stand for a keyword seen earlier on the command line, which makes the
    // synopsis spell the options as keywords.
    cmd.marks = MARK_WORD_SEEN;
    StreamCapture out(std::cout);
    const char* cursor = nullptr;
    EXPECT_EQ(cmd.compile_value(help_arg_help(), cursor), 0);
    // rfind with position 0 tests for a prefix, so the rest of the usage text is left open.
    EXPECT_EQ(out.text().rfind("Usage: tool [--encrypt] [--key String] input-file\n", 0), 0u);
}

TEST_F(HelpTest, GoesToItsOwnStream) {
    std::ostringstream help_out;
    CmdArgHelp own('x', "extra", "; help", &help_out);
    EXPECT_EQ(own.out, &help_out);
    cmd.quit_handler = record_quit;
    const char* cursor = nullptr;
    // Calls compile directly, so own need not be in a group of cmd. The usage text comes from cmd
    // and the stream from own.
    EXPECT_EQ(own.compile(cursor, cmd), 0);
    EXPECT_EQ(help_out.str(), read_golden("usage_sample.txt"));
}

TEST_F(HelpTest, HelpInAnEmptyProgram) {
    CmdLine empty("tool", nullptr);
    empty.quit_handler = record_quit;
    StreamCapture out(std::cout);
    const char* cursor = nullptr;
    EXPECT_EQ(empty.compile_value(help_arg_question(), cursor), 0);
    // The help arguments are marked FORM_UNLISTED, so a program without descriptors shows its bare
    // name and an empty line.
    EXPECT_EQ(out.text(), "Usage: tool\n\n");
    EXPECT_EQ(quit_status, 1);
}

TEST_F(HelpTest, WithoutHandlerTheProcessEndsWithOne) {
    const char* cursor = nullptr;
    EXPECT_EXIT((void)cmd.compile_value(help_arg_help(), cursor), ::testing::ExitedWithCode(1), "");
}

}  // namespace
