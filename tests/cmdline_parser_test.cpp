// SPDX-License-Identifier: MIT
// The parser: token sequences for a sample program "tool" with their values, status bits and
// exact messages; the options that change parsing; value forms, lists, help and exits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cmdline/cmd_line.h"

using namespace ostrelargs;  // the argument library under test

namespace {

std::vector<int> quits_seen;

int record_quit(int exit_status) {
    quits_seen.push_back(exit_status);
    return exit_status;
}

using Tokens = std::vector<const char*>;

unsigned parse_whole(CmdLine& cmd, Tokens tokens) {
    CmdArgvSource source(static_cast<int>(tokens.size()), tokens.data());
    return cmd.parse(source, true);
}

std::string usage_text(CmdLine& cmd, int level) {
    std::ostringstream text;
    cmd.usage(text, level);
    return text.str();
}

// The sample program: a version note, a switch, a text option and a required input file.
struct Tool {
    explicit Tool(unsigned set_options = 0, unsigned clear_options = 0) {
        cmd.err_stream = &errors;
        cmd.quit_handler = record_quit;
        cmd.options = (cmd.options | set_options) & ~clear_options;
    }
    unsigned parse(Tokens tokens) { return parse_whole(cmd, std::move(tokens)); }

    CmdArgNote version{'v', "version", "tool v. 1.0", 0};
    CmdArgSwitch encrypt{'e', "encrypt", "encrypt the file", 0};
    CmdArgText key{'k', "key", "String", "the key text", FORM_VAL_NEEDED};
    CmdArgText input{"input-file", "the file to transform", FORM_POSITIONAL | FORM_VAL_NEEDED};
    CmdLine cmd{"/usr/local/bin/tool.exe", &version, &encrypt, &key, &input, nullptr};
    std::ostringstream errors;
};

// Records every compiled text in order ("<none>" for a compile without value text), so that a
// list shows which tokens reached it. Rejects the text "bad".
class CmdArgRecorder : public CmdArg {
  public:
    using CmdArg::CmdArg;
    int compile(const char*& cursor, CmdLine& /*cmd*/) override {
        if (cursor == nullptr) {
            texts.emplace_back("<none>");
            return 0;
        }
        const bool rejected = std::strcmp(cursor, "bad") == 0;
        if (!rejected) texts.emplace_back(cursor);
        cursor = nullptr;
        return rejected ? -1 : 0;
    }
    std::vector<std::string> texts;
};

// Accepts only a text that begins with "ok"; consumes the text either way.
class CmdArgPicky : public CmdArg {
  public:
    using CmdArg::CmdArg;
    int compile(const char*& cursor, CmdLine& /*cmd*/) override {
        const bool good = cursor != nullptr && std::strncmp(cursor, "ok", 2) == 0;
        if (good) value = cursor;
        cursor = nullptr;
        return good ? 0 : -1;
    }
    std::string value;
};

class ParserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Level 0 keeps the usage out of the error stream, so the messages can be compared
        // whole; the usage itself has tests of its own below.
        setenv("USAGE_LEVEL", "0", 1);
        unsetenv("PROMPT_USER");
        quits_seen.clear();
    }
    void TearDown() override { unsetenv("USAGE_LEVEL"); }
};

std::string text_or_null(const char* text) {
    return text != nullptr ? text : "(null)";
}

struct ToolCase {
    const char* name;
    Tokens tokens;
    unsigned set_options;
    unsigned clear_options;
    const char* key;    // nullptr: never set
    const char* input;  // nullptr: never set
    bool encrypt;
    unsigned status;
    const char* errors;  // the whole error stream
    std::vector<int> quits;
};

const unsigned unknown_both = FAIL_UNKNOWN_CHAR | FAIL_UNKNOWN_WORD;

// clang-format off
const ToolCase tool_cases[] = {
    // Every spelling of the key with a value, before the input file.
    {"char_then_value",     {"-k", "s", "f"},      0, 0, "s", "f", false, PARSE_OK, "", {}},
    {"char_joined",         {"-ks", "f"},          0, 0, "s", "f", false, PARSE_OK, "", {}},
    {"word_equals",         {"--key=s", "f"},      0, 0, "s", "f", false, PARSE_OK, "", {}},
    {"word_colon",          {"--key:s", "f"},      0, 0, "s", "f", false, PARSE_OK, "", {}},
    {"word_then_value",     {"--key", "s", "f"},   0, 0, "s", "f", false, PARSE_OK, "", {}},
    {"word_abbreviated",    {"--ke=s", "f"},       0, 0, "s", "f", false, PARSE_OK, "", {}},
    {"word_any_case",       {"--KEY=s", "f"},      0, 0, "s", "f", false, PARSE_OK, "", {}},
    {"cluster_text_last",   {"-eks", "f"},         0, 0, "s", "f", true,  PARSE_OK, "", {}},
    {"char_retried_word",   {"-K", "s", "f"},      0, 0, "s", "f", false, PARSE_OK, "", {}},
    {"word_retried_chars",  {"--ek", "s", "f"},    0, 0, "s", "f", true,  PARSE_OK, "", {}},
    {"first_separator",     {"--key=a:b", "f"},    0, 0, "a:b", "f", false, PARSE_OK, "", {}},
    {"empty_word_value",    {"--key=", "f"},       0, 0, "", "f", false, PARSE_OK, "", {}},
    {"char_takes_rest",     {"-k=s", "f"},         0, 0, "=s", "f", false, PARSE_OK, "", {}},
    {"key_twice",           {"-k", "s", "-k", "t", "f"}, 0, 0, "t", "f", false, PARSE_OK, "", {}},
    {"switch_word",         {"--enc", "f"},        0, 0, nullptr, "f", true, PARSE_OK, "", {}},
    {"switch_word_no",      {"-e", "--encrypt=no", "f"}, 0, 0, nullptr, "f", false, PARSE_OK, "", {}},
    // A value that is awaited is taken whatever it looks like.
    {"awaited_option_like", {"-k", "-e", "f"},     0, 0, "-e", "f", false, PARSE_OK, "", {}},
    {"awaited_dashdash",    {"-k", "--", "f"},     0, 0, "--", "f", false, PARSE_OK, "", {}},
    // The first positional value ends the options; "--" does too.
    {"positional_ends",     {"f", "-e"},           0, 0, nullptr, "-e", false, PARSE_OK, "", {}},
    {"later_value_wins",    {"f", "g"},            0, 0, nullptr, "g", false, PARSE_OK, "", {}},
    {"dashdash_ends",       {"-e", "--", "-k"},    0, 0, nullptr, "-k", true, PARSE_OK, "", {}},
    {"second_dashdash",     {"--", "--"},          0, 0, nullptr, "--", false, PARSE_OK, "", {}},
    {"dashdash_after_end",  {"f", "--"},           0, 0, nullptr, "--", false, PARSE_OK, "", {}},
    {"lone_dash",           {"-"},                 0, 0, nullptr, "-", false, PARSE_OK, "", {}},
    {"plus_is_value",       {"+x"},                0, 0, nullptr, "+x", false, PARSE_OK, "", {}},
    // Faults.
    {"key_last_char",       {"-k"},                0, 0, nullptr, nullptr, false, FAIL_ABSENT_VAL,
     "tool: value required for -k option.\ntool: input-file required.\n", {2}},
    {"key_last_word",       {"--key"},             0, 0, nullptr, nullptr, false, FAIL_ABSENT_VAL,
     "tool: value required for --key option.\ntool: input-file required.\n", {2}},
    {"unknown_char",        {"-x", "f"},           0, 0, nullptr, "f", false, unknown_both,
     "tool: unknown option \"-x\".\n", {2}},
    {"unknown_word",        {"--xyz", "f"},        0, 0, nullptr, "f", false, unknown_both,
     "tool: unknown option \"--xyz\".\n", {2}},
    {"note_char",           {"-v", "f"},           0, 0, nullptr, "f", false, unknown_both,
     "tool: unknown option \"-v\".\n", {2}},
    {"note_word",           {"--version", "f"},    0, 0, nullptr, "f", false, unknown_both,
     "tool: unknown option \"--version\".\n", {2}},
    {"unknown_in_cluster",  {"-ex", "f"},          0, 0, nullptr, "f", true, unknown_both,
     "tool: unknown option \"-x\".\n", {2}},
    // The retry as characters finds e but not x: both lines, the character's first.
    {"word_retry_partly",   {"--ex", "f"},         0, 0, nullptr, "f", true, unknown_both,
     "tool: unknown option \"-x\".\ntool: unknown option \"--ex\".\n", {2}},
    // A rejected value is named by its option character: it has no SEEN_ARG at that point.
    {"bad_switch_word",     {"--encrypt=maybe", "f"}, 0, 0, nullptr, "f", false, FAIL_REJECTED_VAL,
     "tool: unknown boolean value \"maybe\".\ntool: bad value for -e option.\n", {2}},
    {"no_tokens",           {},                    0, 0, nullptr, nullptr, false, FAIL_ABSENT_ARG,
     "tool: input-file required.\n", {2}},
    // Earlier faults stop the check after naming the first missing argument.
    {"fault_and_missing",   {"-x"},                0, 0, nullptr, nullptr, false, unknown_both,
     "tool: unknown option \"-x\".\ntool: input-file required.\n", {2}},
};

const ToolCase option_cases[] = {
    {"chars_only_word_is_value", {"-k", "s", "--key=t"}, CL_CHARS_ONLY, 0,
     "s", "--key=t", false, PARSE_OK, "", {}},
    {"words_only_single_dash",   {"-key=s", "f"}, CL_WORDS_ONLY, 0, "s", "f", false, PARSE_OK, "", {}},
    {"words_only_double_dash",   {"--key=s", "f"}, CL_WORDS_ONLY, 0, "s", "f", false, PARSE_OK, "", {}},
    {"words_only_message",       {"-key"}, CL_WORDS_ONLY, 0, nullptr, nullptr, false, FAIL_ABSENT_VAL,
     "tool: value required for -key option.\ntool: input-file required.\n", {2}},
    {"words_only_unknown",       {"-xyz", "f"}, CL_WORDS_ONLY, 0, nullptr, "f", false, unknown_both,
     "tool: unknown option \"-xyz\".\n", {2}},
    {"plus_words_keyword",       {"+key=s", "f"}, CL_PLUS_WORDS, 0, "s", "f", false, PARSE_OK, "", {}},
    {"plus_words_message",       {"+key"}, CL_PLUS_WORDS, 0, nullptr, nullptr, false, FAIL_ABSENT_VAL,
     "tool: value required for +key option.\ntool: input-file required.\n", {2}},
    // The prefix in messages is chosen by the options, not by what was typed.
    {"plus_words_prefix",        {"--xyz", "f"}, CL_PLUS_WORDS, 0, nullptr, "f", false, unknown_both,
     "tool: unknown option \"+xyz\".\n", {2}},
    {"plus_words_plain_plus",    {"+", "f"}, CL_PLUS_WORDS, 0, nullptr, "f", false, PARSE_OK, "", {}},
    {"no_fallback_char",         {"-K", "s", "f"}, CL_NO_FALLBACK, 0, nullptr, "f", false,
     FAIL_UNKNOWN_CHAR, "tool: unknown option \"-K\".\n", {2}},
    {"no_fallback_word",         {"--xyz", "f"}, CL_NO_FALLBACK, 0, nullptr, "f", false,
     FAIL_UNKNOWN_WORD, "tool: unknown option \"--xyz\".\n", {2}},
    {"keep_going_fault",         {"-x", "f"}, CL_KEEP_GOING, 0, nullptr, "f", false, unknown_both,
     "tool: unknown option \"-x\".\n", {}},
    {"keep_going_missing",       {}, CL_KEEP_GOING, 0, nullptr, nullptr, false, FAIL_ABSENT_ARG,
     "tool: input-file required.\n", {2}},
    {"keep_going_both",          {"-x"}, CL_KEEP_GOING, 0, nullptr, nullptr, false,
     unknown_both | FAIL_ABSENT_ARG,
     "tool: unknown option \"-x\".\ntool: input-file required.\n", {2}},
    {"fold_case",                {"-K", "s", "-E", "f"}, CL_FOLD_CASE, 0, "s", "f", true, PARSE_OK, "", {}},
    {"positional_not_ending",    {"f", "-e"}, 0, CL_POS_ENDS_OPTS, nullptr, "f", true, PARSE_OK, "", {}},
    {"dashdash_still_ends",      {"f", "--", "-e"}, 0, CL_POS_ENDS_OPTS, nullptr, "-e", false,
     PARSE_OK, "", {}},
};
// clang-format on

class ToolParseTest : public ParserTest, public ::testing::WithParamInterface<ToolCase> {};

void check_tool_case(const ToolCase& c, bool silent) {
    quits_seen.clear();
    Tool tool(c.set_options | (silent ? CL_SILENT : 0u), c.clear_options);
    EXPECT_EQ(tool.parse(c.tokens), c.status);
    EXPECT_EQ(tool.cmd.status, c.status);
    EXPECT_EQ(text_or_null(tool.key.value.text), text_or_null(c.key));
    EXPECT_EQ(text_or_null(tool.input.value.text), text_or_null(c.input));
    EXPECT_EQ(tool.encrypt.value, c.encrypt);
    EXPECT_EQ(tool.errors.str(), silent ? "" : c.errors);
    EXPECT_EQ(quits_seen, c.quits);
}

TEST_P(ToolParseTest, ValuesStatusAndMessages) {
    check_tool_case(GetParam(), false);
}

TEST_P(ToolParseTest, SilentSetsTheSameBitsAndWritesNothing) {
    check_tool_case(GetParam(), true);
}

std::string case_name(const ::testing::TestParamInfo<ToolCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Tokens, ToolParseTest, ::testing::ValuesIn(tool_cases), case_name);
INSTANTIATE_TEST_SUITE_P(Options, ToolParseTest, ::testing::ValuesIn(option_cases), case_name);

TEST_F(ParserTest, FoldCaseMatchesTheCharacterInsteadOfRetryingAsKeyword) {
    Tool folded(CL_FOLD_CASE);
    ASSERT_EQ(folded.parse({"-K", "s", "f"}), PARSE_OK);
    EXPECT_EQ(folded.key.seen, SEEN_ARG | SEEN_VALUE | SEEN_BY_CHAR | SEEN_VAL_APART);

    Tool plain;
    ASSERT_EQ(plain.parse({"-K", "s", "f"}), PARSE_OK);
    EXPECT_EQ(plain.key.seen, SEEN_ARG | SEEN_VALUE | SEEN_BY_WORD | SEEN_VAL_APART);
}

TEST_F(ParserTest, SeenRecordsHowEachDescriptorWasMatched) {
    Tool tool;
    ASSERT_EQ(tool.parse({"-e", "--key=s", "f"}), PARSE_OK);
    EXPECT_EQ(tool.encrypt.seen, SEEN_ARG | SEEN_BY_CHAR);
    EXPECT_EQ(tool.key.seen, SEEN_ARG | SEEN_VALUE | SEEN_BY_WORD);
    EXPECT_EQ(tool.input.seen, SEEN_ARG | SEEN_VALUE | SEEN_BY_POS | SEEN_VAL_APART);
    EXPECT_EQ(tool.cmd.marks, MARK_CHAR_SEEN | MARK_WORD_SEEN | MARK_OPTS_ENDED);
    EXPECT_EQ(tool.cmd.compile_count, 3);
    EXPECT_EQ(tool.input.seen_at, 3);
}

TEST_F(ParserTest, AmbiguousKeywordIsRetriedAsCharacterOnlyBeforeASeparator) {
    // clang-format off
    struct Case { Tokens tokens; unsigned status; const char* alpha; const char* errors; };
    const Case cases[] = {
        {{"--al=x"}, PARSE_OK,        "x",  ""},
        {{"--a"},    FAIL_AMBIG_WORD, "",   "tool: ambiguous option \"--a\".\n"},
        // One character before the separator: the retry finds a as an option character, which
        // takes the rest of the token, separator included.
        {{"--a=x"},  PARSE_OK,        "=x", ""},
        // No character A: the message shows the keyword part only, never the text after it.
        {{"--A:TEXT"}, FAIL_AMBIG_WORD | FAIL_UNKNOWN_CHAR, "", "tool: ambiguous option \"--A\".\n"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tokens[0]);
        CmdArgText alpha('a', "alpha", "A", "", FORM_VAL_NEEDED);
        CmdArgText apple('p', "apple", "P", "", FORM_VAL_NEEDED);
        CmdLine cmd("tool", &alpha, &apple, nullptr);
        std::ostringstream errors;
        cmd.err_stream = &errors;
        cmd.quit_handler = record_quit;
        EXPECT_EQ(parse_whole(cmd, c.tokens), c.status);
        EXPECT_EQ(text_or_null(alpha.value.text), c.status == PARSE_OK ? c.alpha : "(null)");
        EXPECT_EQ(errors.str(), c.errors);
    }
}

TEST_F(ParserTest, TwoAbbreviationsBeforeTheExactKeywordAreAmbiguous) {
    CmdArgText key_a('\0', "keyA", "A", "", FORM_VAL_NEEDED);
    CmdArgText key_b('\0', "keyB", "B", "", FORM_VAL_NEEDED);
    CmdArgText key('\0', "key", "K", "", FORM_VAL_NEEDED);
    CmdLine cmd("tool", &key_a, &key_b, &key, nullptr);
    std::ostringstream errors;
    cmd.err_stream = &errors;
    cmd.quit_handler = record_quit;
    EXPECT_EQ(parse_whole(cmd, {"--key"}), FAIL_AMBIG_WORD);
    EXPECT_EQ(errors.str(), "tool: ambiguous option \"--key\".\n");
    EXPECT_EQ(quits_seen, std::vector<int>{2});
}

TEST_F(ParserTest, PlainTokenWithoutPositionalIsSurplus) {
    CmdArgSwitch flag('f', "flag", "", 0);
    CmdLine cmd("tool", &flag, nullptr);
    std::ostringstream errors;
    cmd.err_stream = &errors;
    cmd.quit_handler = record_quit;
    EXPECT_EQ(parse_whole(cmd, {"x", "-f"}), FAIL_SURPLUS);
    EXPECT_EQ(errors.str(), "tool: too many arguments given.\n");
    // A surplus token does not end the options.
    EXPECT_TRUE(flag.value);
}

// Joined, apart and optional values: j needs its value in the token, a in the next one, o may
// have one in the token, p may have one in either.
struct FormCase {
    Tokens tokens;
    unsigned status;
    const char* errors;
    const char* j;
    const char* a;
    const char* o;
    const char* p;
};

TEST_F(ParserTest, ValueFormsAndTheirMessages) {
    const char* none = nullptr;
    // clang-format off
    const FormCase cases[] = {
        {{"-jx"},           PARSE_OK, "", "x", none, none, none},
        {{"--joined=x"},    PARSE_OK, "", "x", none, none, none},
        {{"-j"},            FAIL_ABSENT_VAL | FAIL_NOT_JOINED,
         "tool: value required in same argument for -j option.\n", none, none, none, none},
        // Retried as a keyword, the character names joined, whose fault is the only one.
        {{"-J"},            FAIL_ABSENT_VAL | FAIL_NOT_JOINED,
         "tool: value required in same argument for --joined option.\n", none, none, none, none},
        {{"--joined"},      FAIL_ABSENT_VAL | FAIL_NOT_JOINED,
         "tool: value required in same argument for --joined option.\n", none, none, none, none},
        {{"-j", "x"},       FAIL_ABSENT_VAL | FAIL_NOT_JOINED | FAIL_SURPLUS,
         "tool: value required in same argument for -j option.\n"
         "tool: too many arguments given.\n", none, none, none, none},
        {{"-a", "x"},       PARSE_OK, "", none, "x", none, none},
        {{"--apart", "x"},  PARSE_OK, "", none, "x", none, none},
        {{"-ax"},           FAIL_ABSENT_VAL | FAIL_NOT_APART,
         "tool: value required in separate argument for -a option.\n", none, none, none, none},
        // The rest of the token is dropped, j included.
        {{"-ajx"},          FAIL_ABSENT_VAL | FAIL_NOT_APART,
         "tool: value required in separate argument for -a option.\n", none, none, none, none},
        {{"--apart=x"},     FAIL_ABSENT_VAL | FAIL_NOT_APART,
         "tool: value required in separate argument for --apart option.\n", none, none, none, none},
        {{"-a"},            FAIL_ABSENT_VAL, "tool: value required for -a option.\n",
         none, none, none, none},
        {{"-oval"},         PARSE_OK, "", none, none, "val", none},
        {{"--opt=val"},     PARSE_OK, "", none, none, "val", none},
        {{"-o"},            PARSE_OK, "", none, none, none, none},
        {{"-o", "x"},       FAIL_SURPLUS, "tool: too many arguments given.\n", none, none, none, none},
        {{"-p", "x"},       PARSE_OK, "", none, none, none, "x"},
        {{"-px"},           PARSE_OK, "", none, none, none, "x"},
        {{"-p"},            PARSE_OK, "", none, none, none, none},
        {{"-p", "--", "x"}, FAIL_SURPLUS, "tool: too many arguments given.\n", none, none, none, none},
        {{"-p", "-jx"},     PARSE_OK, "", "x", none, none, none},
    };
    // clang-format on
    for (const FormCase& c : cases) {
        std::string trace;
        for (const char* token : c.tokens) trace += std::string(token) + " ";
        SCOPED_TRACE(trace);
        quits_seen.clear();
        CmdArgText j('j', "joined", "J", "", FORM_VAL_NEEDED | FORM_VAL_JOINED);
        CmdArgText a('a', "apart", "A", "", FORM_VAL_NEEDED | FORM_VAL_APART);
        CmdArgText o('o', "opt", "O", "", FORM_VAL_OPTIONAL | FORM_VAL_JOINED);
        CmdArgText p('p', "pick", "P", "", FORM_VAL_OPTIONAL);
        CmdLine cmd("tool", &j, &a, &o, &p, nullptr);
        std::ostringstream errors;
        cmd.err_stream = &errors;
        cmd.quit_handler = record_quit;
        EXPECT_EQ(parse_whole(cmd, c.tokens), c.status);
        EXPECT_EQ(errors.str(), c.errors);
        EXPECT_EQ(text_or_null(j.value.text), text_or_null(c.j));
        EXPECT_EQ(text_or_null(a.value.text), text_or_null(c.a));
        EXPECT_EQ(text_or_null(o.value.text), text_or_null(c.o));
        EXPECT_EQ(text_or_null(p.value.text), text_or_null(c.p));
        EXPECT_EQ(quits_seen, c.status == PARSE_OK ? std::vector<int>{} : std::vector<int>{2});
    }
}

TEST_F(ParserTest, OptionalValueLeftOutIsStillGiven) {
    CmdArgText o('o', "opt", "O", "", FORM_VAL_OPTIONAL | FORM_VAL_JOINED);
    CmdArgText p('p', "pick", "P", "", FORM_VAL_OPTIONAL);
    CmdLine cmd("tool", &o, &p, nullptr);
    cmd.quit_handler = record_quit;
    ASSERT_EQ(parse_whole(cmd, {"-o", "-p"}), PARSE_OK);
    EXPECT_EQ(o.seen, SEEN_ARG | SEEN_BY_CHAR);
    EXPECT_EQ(p.seen, SEEN_ARG | SEEN_BY_CHAR);
    EXPECT_EQ(cmd.state, PEND_NONE);
}

// q and level accept only texts that begin with "ok"; both are required.
struct PickyCase {
    const char* name;
    Tokens tokens;
    unsigned set_options;
    unsigned status;
    const char* errors;
    unsigned q_seen;  // q.seen afterwards
};

TEST_F(ParserTest, RejectedValues) {
    const unsigned given_bits = SEEN_ARG | SEEN_VALUE | SEEN_BY_CHAR;
    // clang-format off
    const PickyCase cases[] = {
        {"accepted", {"-qok", "ok"}, 0, PARSE_OK, "", given_bits},
        // Rejected after an option character: left as before the token, so still missing.
        {"char_joined", {"-qbad", "ok"}, 0, FAIL_REJECTED_VAL,
         "tool: bad value for -q option.\ntool: -q grade required.\n", 0},
        {"char_joined_keep_going", {"-qbad", "ok"}, CL_KEEP_GOING,
         FAIL_REJECTED_VAL | FAIL_ABSENT_ARG,
         "tool: bad value for -q option.\ntool: -q grade required.\n", 0},
        {"keyword", {"--quality=bad", "ok"}, 0, FAIL_REJECTED_VAL,
         "tool: bad value for -q option.\ntool: --quality grade required.\n", 0},
        // The awaited value was rejected, but the option itself was given.
        {"awaited", {"-q", "bad", "ok"}, 0, FAIL_REJECTED_VAL,
         "tool: bad value for -q option.\n", SEEN_ARG | SEEN_BY_CHAR},
        {"positional", {"-qok", "bad"}, 0, FAIL_REJECTED_VAL,
         "tool: bad value for level argument.\ntool: level required.\n", given_bits},
    };
    // clang-format on
    for (const PickyCase& c : cases) {
        SCOPED_TRACE(c.name);
        quits_seen.clear();
        CmdArgPicky q('q', "quality", "grade", "", FORM_NEEDED | FORM_VAL_NEEDED);
        CmdArgPicky level("level", "", FORM_POSITIONAL | FORM_VAL_NEEDED);
        CmdLine cmd("tool", &q, &level, nullptr);
        std::ostringstream errors;
        cmd.err_stream = &errors;
        cmd.quit_handler = record_quit;
        cmd.options |= c.set_options;
        EXPECT_EQ(parse_whole(cmd, c.tokens), c.status);
        EXPECT_EQ(errors.str(), c.errors);
        EXPECT_EQ(q.seen, c.q_seen);
        EXPECT_EQ(cmd.state, PEND_NONE);
        EXPECT_EQ(quits_seen, c.status == PARSE_OK ? std::vector<int>{} : std::vector<int>{2});
    }
}

TEST_F(ParserTest, PositionalListWithAndWithoutPositionalEndingOptions) {
    // clang-format off
    struct Case { unsigned clear_options; std::vector<std::string> files; bool encrypt; };
    const Case cases[] = {
        {CL_POS_ENDS_OPTS, {"a", "b", "c"},       true},
        {0,                {"a", "b", "-e", "c"}, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clear_options);
        CmdArgSwitch encrypt('e', "encrypt", "", 0);
        CmdArgRecorder files("files", "", FORM_POSITIONAL | FORM_VAL_NEEDED | FORM_MANY);
        CmdLine cmd("tool", &encrypt, &files, nullptr);
        cmd.quit_handler = record_quit;
        cmd.options &= ~c.clear_options;
        EXPECT_EQ(parse_whole(cmd, {"a", "b", "-e", "c"}), PARSE_OK);
        EXPECT_EQ(files.texts, c.files);
        EXPECT_EQ(encrypt.value, c.encrypt);
    }
}

TEST_F(ParserTest, OptionListTakesPlainTokensUntilAnOption) {
    // clang-format off
    struct Case { Tokens tokens; std::vector<std::string> f; std::vector<std::string> g;
                  const char* input; unsigned status; };
    const Case cases[] = {
        {{"-f", "a", "b", "-e", "c"}, {"a", "b"}, {},         "c",     PARSE_OK},
        {{"-fa", "b", "c"},           {"a", "b", "c"}, {},    nullptr, FAIL_ABSENT_ARG},
        {{"-f", "a", "--", "b"},      {"a"},      {},         "b",     PARSE_OK},
        {{"-f"},                      {},         {},         nullptr, FAIL_ABSENT_VAL},
        // An optional list that got no value is compiled once without one; one that holds a
        // value is not.
        {{"-g", "-e", "x"},           {},         {"<none>"}, "x",     PARSE_OK},
        {{"-g", "a", "-e", "x"},      {},         {"a"},      "x",     PARSE_OK},
        // A rejected value does not close the list.
        {{"-f", "a", "bad", "b", "-e", "x"}, {"a", "b"}, {},  "x",     FAIL_REJECTED_VAL},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tokens.size());
        CmdArgSwitch encrypt('e', "encrypt", "", 0);
        CmdArgRecorder f('f', "files", "F", "", FORM_VAL_NEEDED | FORM_MANY);
        CmdArgRecorder g('g', "more", "G", "", FORM_VAL_OPTIONAL | FORM_MANY);
        CmdArgText input("input", "", FORM_POSITIONAL | FORM_VAL_NEEDED);
        CmdLine cmd("tool", &encrypt, &f, &g, &input, nullptr);
        std::ostringstream errors;
        cmd.err_stream = &errors;
        cmd.quit_handler = record_quit;
        EXPECT_EQ(parse_whole(cmd, c.tokens), c.status);
        EXPECT_EQ(f.texts, c.f);
        EXPECT_EQ(g.texts, c.g);
        EXPECT_EQ(text_or_null(input.value.text), text_or_null(c.input));
    }
}

TEST_F(ParserTest, AWholeParseStartsFromClearedState) {
    Tool tool;
    ASSERT_EQ(tool.parse({"-e", "-k", "s", "f"}), PARSE_OK);
    ASSERT_EQ(tool.parse({"-x", "g"}), unknown_both);
    ASSERT_EQ(tool.parse({"g"}), PARSE_OK);
    EXPECT_EQ(tool.encrypt.seen, 0u);
    EXPECT_EQ(tool.key.seen, 0u);
    EXPECT_EQ(tool.input.seen, SEEN_ARG | SEEN_VALUE | SEEN_BY_POS | SEEN_VAL_APART);
    EXPECT_EQ(tool.cmd.marks, MARK_OPTS_ENDED);
    EXPECT_EQ(tool.cmd.compile_count, 1);
    // Values stay until overwritten.
    EXPECT_TRUE(tool.encrypt.value);
    EXPECT_STREQ(tool.key.value.text, "s");
    EXPECT_STREQ(tool.input.value.text, "g");
}

TEST_F(ParserTest, SourcesFedInPiecesFormOneCommandLine) {
    Tool tool;
    const Tokens first = {"-k"};
    const Tokens second = {"s", "-x", "f"};
    CmdArgvSource source1(static_cast<int>(first.size()), first.data());
    CmdArgvSource source2(static_cast<int>(second.size()), second.data());
    tool.cmd.start_parse();
    tool.cmd.parse(source1, false);
    tool.cmd.parse(source2, false);
    EXPECT_STREQ(tool.key.value.text, "s");
    // Faults end the process only once the caller finishes the parse.
    EXPECT_TRUE(quits_seen.empty());
    EXPECT_EQ(tool.cmd.finish_parse(), unknown_both);
    EXPECT_EQ(quits_seen, std::vector<int>{2});
}

// Replaces std::cout's buffer while it lives: a refused -H must print no usage there.
class CoutCaptureForRefusal {
  public:
    CoutCaptureForRefusal() : saved_(std::cout.rdbuf(text_.rdbuf())) {}
    ~CoutCaptureForRefusal() { std::cout.rdbuf(saved_); }
    CoutCaptureForRefusal(const CoutCaptureForRefusal&) = delete;
    CoutCaptureForRefusal& operator=(const CoutCaptureForRefusal&) = delete;
    std::string text() const { return text_.str(); }

  private:
    std::ostringstream text_;
    std::streambuf* saved_;
};

// The tokens of a command line in writable storage, as a process's arguments are: the parser
// blanks some of them.
struct WritableTokens {
    explicit WritableTokens(const std::vector<std::string>& texts) : storage(texts) {
        for (std::string& t : storage) tokens.push_back(t.data());
    }
    std::vector<std::string> storage;
    Tokens tokens;
};

// A secret's value leaves its token the moment it is taken, the later one of `-k a -k b` too, and
// the descriptor keeps a copy of its own; the option before the value stays. Nothing else is
// blanked, and a descriptor that is not secret borrows its value and leaves every token alone.
TEST_F(ParserTest, SecretValueLeavesItsTokenAsItIsTaken) {
    // clang-format off
    struct Case { const char* name; std::vector<std::string> tokens; std::vector<std::string> secret_form; };
    const Case cases[] = {
        {"separate tokens", {"-k", "first", "-k", "second", "f"},
                            {"-k", "", "-k", "", "f"}},
        {"joined",          {"-kfirst", "-ksecond", "f"},         {"-k", "-k", "f"}},
        {"keywords",        {"--key=first", "--key:second", "f"}, {"--key=", "--key:", "f"}},
        {"mixed",           {"--key", "first", "-ksecond", "f"},  {"--key", "", "-k", "f"}},
        {"in a cluster",    {"-ekfirst", "--key", "second", "f"}, {"-ek", "--key", "", "f"}},
    };
    // clang-format on
    for (const bool secret : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (secret ? ", secret" : ", not secret"));
            WritableTokens line(c.tokens);
            Tool tool;
            tool.key.secret = secret;
            ASSERT_EQ(tool.parse(line.tokens), PARSE_OK);
            EXPECT_STREQ(tool.key.value.text, "second");
            EXPECT_EQ(tool.key.value.owned, secret);
            std::vector<std::string> shown;
            for (const std::string& t : line.storage) shown.push_back(t.c_str());
            EXPECT_EQ(shown, secret ? c.secret_form : c.tokens);
            EXPECT_STREQ(tool.input.value.text, "f");
        }
    }
}

// A mistyped keyword that no descriptor has is retried as option characters, but never so that a
// secret gets its value from the typo, nor an option character as a keyword (-K is no -k, apart
// or joined); a secret's option character with a joined value that spells a beginning of its
// keyword (-key for --key) is refused; and no message repeats a text from where a secret's value
// could begin: after a keyword's separator, after a beginning of the secret's keyword, after the
// secret's option character. A descriptor that is not secret keeps the retries.
TEST_F(ParserTest, SecretNeverTakesItsValueFromATypo) {
    struct Case {
        const char* name;
        std::vector<std::string> tokens;
        bool secret;
        unsigned status;
        const char* key;
        bool encrypt;
        const char* errors;
    };
    const std::string refused =
        "tool: \"-k\" joined to more of its keyword is refused: did you mean --key? To give -k a "
        "value, write it in the next argument.\n";
    // clang-format off
    const std::vector<Case> cases = {
        {"keys joined",        {"--keys=TEXT", "f"},   true, unknown_both, nullptr, false,
         "tool: unknown option \"--key...\".\n"},
        {"keys apart",         {"--keys", "TEXT", "f"}, true, unknown_both, nullptr, false,
         "tool: unknown option \"--key...\".\n"},
        {"ekey joined",        {"--ekey=TEXT", "f"},   true, unknown_both, nullptr, true,
         "tool: unknown option \"--ek...\".\n"},
        {"ekey apart",         {"--ekey", "TEXT", "f"}, true, unknown_both, nullptr, true,
         "tool: unknown option \"--ek...\".\n"},
        {"kez joined",         {"--kez:TEXT", "f"},    true, unknown_both, nullptr, false,
         "tool: unknown option \"--ke...\".\n"},
        {"kez apart",          {"--kez", "TEXT", "f"}, true, unknown_both, nullptr, false,
         "tool: unknown option \"--ke...\".\n"},
        {"value from the next token", {"--ek", "TEXT", "f"}, true, unknown_both, nullptr, true,
         "tool: unknown option \"--ek\".\n"},
        {"no retry at all",    {"--yek=TEXT", "f"},    true, unknown_both, nullptr, false,
         "tool: unknown option \"--yek\".\n"},
        {"-key",               {"-key", "f"},          true, FAIL_REJECTED_VAL, nullptr, false,
         refused.c_str()},
        {"-key joined",        {"-key=TEXT", "f"},     true, FAIL_REJECTED_VAL, nullptr, false,
         refused.c_str()},
        {"-ke with a colon",   {"-ke:TEXT", "f"},      true, FAIL_REJECTED_VAL, nullptr, false,
         refused.c_str()},
        {"-ke in a cluster",   {"-eke", "f"},          true, FAIL_REJECTED_VAL, nullptr, true,
         refused.c_str()},
        {"-kEY in any case",   {"-kEY", "f"},          true, FAIL_REJECTED_VAL, nullptr, false,
         refused.c_str()},
        // -K is no option character, and the retry as a keyword does not reach the secret.
        {"-K apart",           {"-K", "TEXT", "f"},    true, unknown_both, nullptr, false,
         "tool: unknown option \"-K\".\n"},
        {"-K joined",          {"-KTEXT", "f"},        true, unknown_both, nullptr, false,
         "tool: unknown option \"-K\".\n"},
        // What is no typo still works.
        {"joined value",       {"-kTEXT", "f"},        true, PARSE_OK, "TEXT", false, ""},
        {"joined, not a word", {"-kex", "f"},          true, PARSE_OK, "ex", false, ""},
        {"ey apart",           {"-k", "ey", "f"},      true, PARSE_OK, "ey", false, ""},
        {"abbreviation",       {"--k", "TEXT", "f"},   true, PARSE_OK, "TEXT", false, ""},
        {"abbreviation in capitals", {"--K", "TEXT", "f"}, true, PARSE_OK, "TEXT", false, ""},
        // Not secret: the retries of the parser as they always were; the message is cut anyway.
        {"keys, not secret",   {"--keys=TEXT", "f"},   false, PARSE_OK, "eys=TEXT", false, ""},
        {"ek, not secret",     {"--ek", "TEXT", "f"},  false, PARSE_OK, "TEXT", true, ""},
        {"-key, not secret",   {"-key", "f"},          false, PARSE_OK, "ey", false, ""},
        {"-K, not secret",     {"-K", "TEXT", "f"},    false, PARSE_OK, "TEXT", false, ""},
        {"unknown, not secret", {"--xyz=TEXT", "f"},   false, unknown_both, nullptr, false,
         "tool: unknown option \"--xyz\".\n"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quits_seen.clear();
        WritableTokens line(c.tokens);
        Tool tool;
        tool.key.secret = c.secret;
        EXPECT_EQ(tool.parse(line.tokens), c.status);
        EXPECT_EQ(text_or_null(tool.key.value.text), text_or_null(c.key));
        EXPECT_EQ(tool.encrypt.value, c.encrypt);
        EXPECT_STREQ(tool.input.value.text, "f");
        EXPECT_EQ(tool.errors.str(), c.errors);
        EXPECT_EQ(quits_seen, c.status == PARSE_OK ? std::vector<int>{} : std::vector<int>{2});
    }
}

// A secret that waits for its value does not take a token that names an option of the command, or
// "--": that is a key forgotten, not a key. The token is refused and has no effect; the secret is
// as before its option. A joined value, and a token that names no option, is taken as before; a
// descriptor that is not secret takes anything.
TEST_F(ParserTest, SecretRefusesAnOptionAsItsValue) {
    const auto refused = [](const std::string& token, const std::string& after,
                            const std::string& write) {
        return "tool: \"" + token + "\" after " + after +
               " looks like an option, not a key; to use it as the key, write " + write + "\n";
    };
    struct Case {
        const char* name;
        std::vector<std::string> tokens;
        bool secret;
        unsigned set_options;
        unsigned status;
        const char* key;
        bool encrypt;
        std::string errors;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"-e",             {"-k", "-e", "f"},        true, 0, FAIL_ABSENT_VAL, nullptr, false,
         refused("-e", "-k", "--key=-e")},
        {"--encrypt",      {"-k", "--encrypt", "f"}, true, 0, FAIL_ABSENT_VAL, nullptr, false,
         refused("--encrypt", "-k", "--key=--encrypt")},
        {"abbreviation",   {"-k", "--ENC", "f"},     true, 0, FAIL_ABSENT_VAL, nullptr, false,
         refused("--ENC", "-k", "--key=--ENC")},
        {"-k itself",      {"-k", "-k", "f"},        true, 0, FAIL_ABSENT_VAL, nullptr, false,
         refused("-k", "-k", "--key=-k")},
        // Help refused has no effect either: the run does not end with the usage on stdout.
        {"-H",             {"-k", "-H", "f"},        true, 0, FAIL_ABSENT_VAL, nullptr, false,
         refused("-H", "-k", "--key=-H")},
        {"-h for Help",    {"-k", "-h", "f"},        true, 0, FAIL_ABSENT_VAL, nullptr, false,
         refused("-h", "-k", "--key=-h")},
        {"--help",         {"-k", "--help", "f"},    true, 0, FAIL_ABSENT_VAL, nullptr, false,
         refused("--help", "-k", "--key=--help")},
        {"--",             {"-k", "--", "f"},        true, 0, FAIL_ABSENT_VAL, nullptr, false,
         refused("--", "-k", "--key=--")},
        {"after --key",    {"--key", "-e", "f"},     true, 0, FAIL_ABSENT_VAL, nullptr, false,
         refused("-e", "--key", "--key=-e")},
        {"words only",     {"-key", "-enc", "f"},    true, CL_WORDS_ONLY, FAIL_ABSENT_VAL, nullptr,
         false, refused("-enc", "-key", "-key=-enc")},
        // An earlier value stays.
        {"second -k",      {"-k", "a", "-k", "-e", "f"}, true, 0, FAIL_ABSENT_VAL, "a", false,
         refused("-e", "-k", "--key=-e")},
        // Names no option of the command, or holds a value: a key like any.
        {"-x",             {"-k", "-x", "f"},        true, 0, PARSE_OK, "-x", false, ""},
        {"-K",             {"-k", "-K", "f"},        true, 0, PARSE_OK, "-K", false, ""},
        {"cluster",        {"-k", "-ek", "f"},       true, 0, PARSE_OK, "-ek", false, ""},
        {"lone dash",      {"-k", "-", "f"},         true, 0, PARSE_OK, "-", false, ""},
        {"keyword value",  {"-k", "--key=x", "f"},   true, 0, PARSE_OK, "--key=x", false, ""},
        {"version note",   {"-k", "-v", "f"},        true, 0, PARSE_OK, "-v", false, ""},
        {"joined -e",      {"-k-e", "f"},            true, 0, PARSE_OK, "-e", false, ""},
        {"--key=-e",       {"--key=-e", "f"},        true, 0, PARSE_OK, "-e", false, ""},
        {"--key=--",       {"--key=--", "f"},        true, 0, PARSE_OK, "--", false, ""},
        {"not secret",     {"-k", "-e", "f"},        false, 0, PARSE_OK, "-e", false, ""},
        {"not secret --",  {"-k", "--", "f"},        false, 0, PARSE_OK, "--", false, ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quits_seen.clear();
        WritableTokens line(c.tokens);
        Tool tool(c.set_options);
        tool.key.secret = c.secret;
        std::string shown;
        {
            CoutCaptureForRefusal capture;
            EXPECT_EQ(tool.parse(line.tokens), c.status);
            shown = capture.text();
        }
        EXPECT_EQ(shown, "");
        EXPECT_EQ(text_or_null(tool.key.value.text), text_or_null(c.key));
        EXPECT_EQ(tool.encrypt.value, c.encrypt);
        EXPECT_STREQ(tool.input.value.text, "f");
        EXPECT_EQ(tool.errors.str(), c.errors);
        EXPECT_EQ(quits_seen, c.status == PARSE_OK ? std::vector<int>{} : std::vector<int>{2});
    }
}

// No message quotes a secret, whatever the typo: a keyword up to where the secret's value could
// begin, a cluster no further than its first character that is no option character. Every row
// holds the key text hunter2; no message holds it or names one of its letters as an option, with
// and without CL_HINTS.
TEST_F(ParserTest, NoMessageQuotesASecret) {
    // clang-format off
    const std::vector<std::vector<std::string>> rows = {
        {"--keyhunter2", "f"}, {"--key+hunter2", "f"}, {"--key-hunter2", "f"}, {"-Khunter2", "f"},
        {"--KEYhunter2", "f"}, {"--khunter2", "f"}, {"--kehunter2", "f"}, {"--ekhunter2", "f"},
        {"-xhunter2", "f"}, {"-exhunter2", "f"}, {"-Kehunter2", "f"},
        // The trap rows of the typo test, with the key text in place.
        {"--keys=hunter2", "f"}, {"--keys", "hunter2", "f"}, {"--ekey=hunter2", "f"},
        {"--ekey", "hunter2", "f"}, {"--kez:hunter2", "f"}, {"--kez", "hunter2", "f"},
        {"--ek", "hunter2", "f"}, {"--yek=hunter2", "f"}, {"-key=hunter2", "f"},
        {"-ke:hunter2", "f"}, {"-K", "hunter2", "f"}, {"-kEY=hunter2", "f"},
        {"-k", "hunter2", "-x", "f"}, {"--key=hunter2", "--nothing", "f"},
    };
    // clang-format on
    const std::string letters = "hunter2";
    for (const unsigned options : {0u, static_cast<unsigned>(CL_HINTS)}) {
        for (const std::vector<std::string>& tokens : rows) {
            SCOPED_TRACE(tokens[0] + (options ? " (hints)" : ""));
            WritableTokens line(tokens);
            Tool tool(options);
            tool.key.secret = true;
            tool.parse(line.tokens);
            const std::string errors = tool.errors.str();
            EXPECT_NE(errors, "") << "every row is a fault";
            for (const char* piece : {"hun", "unt", "nte", "er2"}) {
                EXPECT_EQ(errors.find(piece), std::string::npos) << errors;
            }
            for (const char letter : letters) {
                for (const char shown : {letter, static_cast<char>(std::toupper(letter))}) {
                    const std::string as_option = std::string("\"-") + shown + "\"";
                    EXPECT_EQ(errors.find(as_option), std::string::npos) << errors;
                }
            }
        }
    }
}

// CL_HINTS: a keyword that fits nothing, not even as option characters, is one line, with the
// nearest keyword within two edits; a message that says what to do instead is the last one. The
// default stays a line per character and no suggestion.
TEST_F(ParserTest, HintsGiveOneLineAndTheNearestKeyword) {
    struct Case {
        const char* name;
        std::vector<std::string> tokens;
        unsigned set_options;
        bool one_value;
        const char* errors;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"--encrpyt",     {"--encrpyt", "-k", "x", "f"}, CL_HINTS, false,
         "tool: unknown option \"--encrpyt\"; did you mean --encrypt?\n"},
        {"--kye=x",       {"--kye=x", "f"},               CL_HINTS, false,
         "tool: unknown option \"--k...\"; did you mean --key?\n"},
        {"--hepl",        {"--hepl", "f"},                CL_HINTS, false,
         "tool: unknown option \"--hepl\"; did you mean --Help?\n"},
        {"--ENCRYTP",     {"--ENCRYTP", "f"},             CL_HINTS, false,
         "tool: unknown option \"--ENCRYTP\"; did you mean --encrypt?\n"},
        {"nothing near",  {"--exyz", "f"},                CL_HINTS, false,
         "tool: unknown option \"--exyz\".\n"},
        {"three edits",   {"--enqqqpt", "f"},             CL_HINTS, false,
         "tool: unknown option \"--enqqqpt\".\n"},
        {"-K",            {"-K", "pw", "f"},              CL_HINTS, true,
         "tool: unknown option \"-K\"; did you mean -k?\n"},
        // After a line that says what to do, the rest adds nothing: not the second name, not
        // the key it then misses.
        {"-key abc f",    {"-key", "abc", "f"},           CL_HINTS, true,
         "tool: \"-k\" joined to more of its keyword is refused: did you mean --key? To give -k a "
         "value, write it in the next argument.\n"},
        {"suggestion, then more", {"--encrpyt", "-x", "f", "g"}, CL_HINTS, true,
         "tool: unknown option \"--encrpyt\"; did you mean --encrypt?\n"},
        {"late option first", {"-k", "s", "f", "-e", "-x"}, CL_HINTS, true,
         "tool: options go before the input-file argument.\n"},
        {"refused key",   {"-k", "-e", "f", "g"},         CL_HINTS, true,
         "tool: \"-e\" after -k looks like an option, not a key; to use it as the key, write "
         "--key=-e\n"},
        // Faults that say nothing of what to do keep the lines after them.
        {"two unknown",   {"--xyzzy", "--qqq", "f"},      CL_HINTS, false,
         "tool: unknown option \"--xyzzy\".\ntool: unknown option \"--qqq\".\n"},
        // The default: a line for each character the retry fails at, then the keyword's (with no
        // secret, which stops at the first).
        {"default",       {"--encrpyt", "-k", "x", "f"},  0, false,
         "tool: unknown option \"-n\".\ntool: unknown option \"-c\".\ntool: unknown option \"-r\".\n"
         "tool: unknown option \"-p\".\ntool: unknown option \"-y\".\ntool: unknown option \"-t\".\n"
         "tool: unknown option \"--encrpyt\".\n"},
        {"default -key",  {"-key", "abc", "f"},           0, true,
         "tool: \"-k\" joined to more of its keyword is refused: did you mean --key? To give -k a "
         "value, write it in the next argument.\n"
         "tool: only one input-file argument is taken; for several, run tool once for each: "},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quits_seen.clear();
        WritableTokens line(c.tokens);
        Tool tool(c.set_options);
        tool.key.secret = std::strcmp(c.name, "default") != 0;
        tool.input.one_value = c.one_value;
        EXPECT_NE(tool.parse(line.tokens), PARSE_OK);
        EXPECT_EQ(tool.errors.str().substr(0, std::strlen(c.errors)), c.errors);
        if (c.set_options & CL_HINTS) {
            EXPECT_EQ(tool.errors.str(), c.errors);
        }
        EXPECT_EQ(quits_seen, std::vector<int>{2});
        // A retry as option characters that is bound to fail compiles none of them.
        if (std::strcmp(c.name, "--encrpyt") == 0) {
            EXPECT_FALSE(tool.encrypt.value);
        }
    }
}

#ifdef _WIN32
const std::string each_file_loop_text = "for %f in (*.txt) do ...";
#else
const std::string each_file_loop_text = "for f in *.txt; do ...; done";
#endif

// A positional descriptor that takes one value refuses every later plain token instead of letting
// it replace the first, blanks it (it may be a key typed in the wrong place) and says why in one
// line at the end that quotes none of them: that options go before it when any of them looks
// like an option, else that it takes one value. Without the flag the later value wins.
TEST_F(ParserTest, OneValuePositionalRefusesLaterTokens) {
    const std::string one =
        "tool: only one input-file argument is taken; for several, run tool once for each: " +
        each_file_loop_text + "\n";
    const std::string options_first = "tool: options go before the input-file argument.\n";
    struct Case {
        const char* name;
        std::vector<std::string> tokens;
        unsigned set_options;
        unsigned clear_options;
        bool encrypt;
        const char* input;
        unsigned status;
        std::string errors;
        std::vector<std::size_t> blanked;  // tokens by index
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"one name",            {"-e", "f"},            0, 0, true,  "f",  PARSE_OK, "", {}},
        {"two names",           {"f", "g"},             0, 0, false, "f",  FAIL_SECOND_VALUE, one, {1}},
        {"three names",         {"f", "g", "h"},        0, 0, false, "f",  FAIL_SECOND_VALUE, one, {1, 2}},
        {"option after it",     {"-k", "s", "f", "-e"}, 0, 0, false, "f",  FAIL_SECOND_VALUE,
         options_first, {3}},
        {"any later option",    {"f", "g", "-e"},       0, 0, false, "f",  FAIL_SECOND_VALUE,
         options_first, {1, 2}},
        {"-- after it",         {"f", "--"},            0, 0, false, "f",  FAIL_SECOND_VALUE,
         options_first, {1}},
        {"lone dash after it",  {"f", "-"},             0, 0, false, "f",  FAIL_SECOND_VALUE, one, {1}},
        {"name after --",       {"-e", "--", "-x"},     0, 0, true,  "-x", PARSE_OK, "", {}},
        {"keep going",          {"f", "g"},   CL_KEEP_GOING, 0, false, "f", FAIL_SECOND_VALUE, one, {1}},
        {"+x with plus words",  {"f", "+x"},  CL_PLUS_WORDS, 0, false, "f", FAIL_SECOND_VALUE,
         options_first, {1}},
        // Options still work after the name when it does not end them.
        {"options not ended",   {"f", "-e", "g"}, 0, CL_POS_ENDS_OPTS, true, "f", FAIL_SECOND_VALUE,
         one, {2}},
    };
    // clang-format on
    for (const bool silent : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (silent ? ", silent" : ""));
            quits_seen.clear();
            WritableTokens line(c.tokens);
            Tool tool(c.set_options | (silent ? CL_SILENT : 0u), c.clear_options);
            tool.input.one_value = true;
            EXPECT_EQ(tool.parse(line.tokens), c.status);
            EXPECT_EQ(tool.encrypt.value, c.encrypt);
            EXPECT_STREQ(tool.input.value.text, c.input);
            EXPECT_EQ(tool.errors.str(), silent ? "" : c.errors);
            const bool quits = c.status != PARSE_OK && !(c.set_options & CL_KEEP_GOING);
            EXPECT_EQ(quits_seen, quits ? std::vector<int>{2} : std::vector<int>{});
            for (std::size_t i = 0; i < c.tokens.size(); ++i) {
                const bool blanked =
                    std::find(c.blanked.begin(), c.blanked.end(), i) != c.blanked.end();
                EXPECT_EQ(line.storage[i],
                          blanked ? std::string(c.tokens[i].size(), '\0') : c.tokens[i])
                    << "token " << i;
            }
        }
    }
}

// Hands out each token in one buffer that the next call overwrites.
class ReusedBufferSource : public CmdArgSource {
  public:
    explicit ReusedBufferSource(Tokens tokens) : tokens_(std::move(tokens)) {}
    const char* next_token() override {
        if (next_ == tokens_.size()) return nullptr;
        std::strncpy(buffer_, tokens_[next_++], sizeof buffer_ - 1);
        return buffer_;
    }
    bool is_temporary() const override { return true; }

  private:
    Tokens tokens_;
    std::size_t next_ = 0;
    char buffer_[32] = {};
};

TEST_F(ParserTest, TemporaryTokensAreCopiedAndOptionsRestored) {
    Tool tool;
    const unsigned options_before = tool.cmd.options;
    ReusedBufferSource source({"-k", "secret", "file"});
    ASSERT_EQ(tool.cmd.parse(source, true), PARSE_OK);
    EXPECT_STREQ(tool.key.value.text, "secret");
    EXPECT_TRUE(tool.key.value.owned);
    EXPECT_STREQ(tool.input.value.text, "file");
    EXPECT_EQ(tool.cmd.options, options_before);
}

TEST_F(ParserTest, FaultyParsePrintsUsageOnTheErrorStreamPerEnvironment) {
    // clang-format off
    struct Case { const char* level; int shown; };
    const Case cases[] = {{nullptr, SHOW_ALL}, {"1", SHOW_SYNOPSIS}, {"0", SHOW_NOTHING}};
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        if (c.level != nullptr) {
            setenv("USAGE_LEVEL", c.level, 1);
        } else {
            unsetenv("USAGE_LEVEL");
        }
        quits_seen.clear();
        Tool tool;
        tool.parse({"-x", "f"});
        const std::string usage = usage_text(tool.cmd, c.shown);
        EXPECT_EQ(tool.errors.str(), "tool: unknown option \"-x\".\n" + usage);
        EXPECT_EQ(c.shown == SHOW_NOTHING, usage.empty());
        EXPECT_EQ(quits_seen, std::vector<int>{2});

        Tool clean;
        clean.parse({"f"});
        EXPECT_EQ(clean.errors.str(), "");
    }
}

TEST_F(ParserTest, FinishSetsTheErrorStreamToStandardError) {
    Tool tool;
    tool.cmd.err_stream = nullptr;
    tool.parse({"f"});
    EXPECT_EQ(tool.cmd.err_stream, &std::cerr);
}

TEST_F(ParserTest, FaultyParseEndsTheProcessWithStatusTwo) {
    unsetenv("USAGE_LEVEL");
    EXPECT_EXIT(
        {
            Tool tool;
            tool.cmd.err_stream = nullptr;
            tool.cmd.quit_handler = nullptr;
            tool.parse({"-x", "f"});
        },
        ::testing::ExitedWithCode(2), "^tool: unknown option \"-x\"\\.\nUsage: tool ");
}

// Replaces std::cout's buffer for the capture's lifetime: the help arguments print there.
class CoutCapture {
  public:
    CoutCapture() : saved_(std::cout.rdbuf(text_.rdbuf())) {}
    ~CoutCapture() { std::cout.rdbuf(saved_); }
    CoutCapture(const CoutCapture&) = delete;
    CoutCapture& operator=(const CoutCapture&) = delete;
    std::string text() const { return text_.str(); }

  private:
    std::ostringstream text_;
    std::streambuf* saved_;
};

TEST_F(ParserTest, HelpPrintsUsageOnStandardOutputAndQuitsWithOne) {
    unsetenv("USAGE_LEVEL");
    for (const char* help : {"-?", "-H", "--help", "--HELP", "--Help", "-h", "--h", "--?"}) {
        SCOPED_TRACE(help);
        quits_seen.clear();
        Tool tool;
        std::string shown;
        {
            CoutCapture capture;
            // The handler returns, so parsing goes on to the input file.
            EXPECT_EQ(tool.parse({help, "f"}), PARSE_OK);
            shown = capture.text();
        }
        EXPECT_EQ(shown.rfind("Usage: tool ", 0), 0u);
        EXPECT_EQ(shown, usage_text(tool.cmd, SHOW_ALL));
        EXPECT_EQ(tool.errors.str(), "");
        EXPECT_EQ(quits_seen, std::vector<int>{1});
    }
}

TEST_F(ParserTest, HelpWithoutHandlerEndsTheProcessWithOne) {
    EXPECT_EXIT(
        {
            Tool tool;
            tool.cmd.quit_handler = nullptr;
            tool.parse({"-?"});
        },
        ::testing::ExitedWithCode(1), "");
}

TEST_F(ParserTest, WaitingWithoutADescriptorIsAnInternalError) {
    const char* const message =
        "^\\*\\*\\* Internal error in class CmdLine\\.\n\tparse-state is inconsistent with "
        "last-matched-arg\\.\n$";
    // clang-format off
    struct Case { unsigned state; const char* token; };
    // A plain token hands the value to nobody; an option token settles a pending nobody.
    const Case cases[] = {{PEND_OPTIONAL, "x"}, {PEND_REQUIRED, "-e"}, {PEND_OPTIONAL, "-e"}};
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EXIT(
            {
                Tool tool(CL_SILENT);
                tool.cmd.start_parse();
                tool.cmd.state = c.state;
                tool.cmd.pending_arg = nullptr;
                tool.cmd.parse_token(c.token);
            },
            ::testing::ExitedWithCode(127), message);
    }
}

TEST_F(ParserTest, NullTokenChangesNothing) {
    Tool tool;
    tool.cmd.start_parse();
    tool.cmd.status = FAIL_SURPLUS;
    EXPECT_EQ(tool.cmd.parse_token(nullptr), FAIL_SURPLUS);
    EXPECT_EQ(tool.cmd.marks, 0u);
    EXPECT_EQ(tool.cmd.compile_count, 0);
}

}  // namespace
