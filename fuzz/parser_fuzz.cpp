// SPDX-License-Identifier: MIT
// Arbitrary token sequences and option bits through CmdLine::parse, for Ostrel's own four
// descriptors and for a richer set (lists, optional, joined-only and apart-only values, kinds
// that reject, positionals), with a returning quit handler and captured streams; then the usage
// printer in every syntax and level.
//
// Input: options (2 bytes), flags (1 byte), environment choice (1 byte), usage width (1 byte),
// an odd usage level (1 byte, signed), then the tokens, each ended by a NUL byte. Flags: 0x01 the
// richer set, 0x02 the first token is argv[0] (else null), 0x04 a source whose token text dies
// after each token, 0x08 the tokens fed as two sources of one parse, 0x10 messages on std::cerr
// instead of a string stream, 0x20 a second whole parse of the same tokens, 0x40 a null entry
// inside the argument array.
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "cmdline/cmd_arg.h"
#include "cmdline/cmd_line.h"
#include "cmdline/cmd_lists.h"
#include "fuzz/cmdline_harness.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_target.h"

using namespace ostrelargs;  // the argument library under test

namespace {

constexpr std::size_t max_tokens = 64;

// Hands out each token in a fresh heap copy and frees it when the next one is asked for, as a
// source of temporary text may: a value kept without a copy is then a read after free.
class temporary_source : public CmdArgSource {
  public:
    temporary_source(const std::vector<std::string>& tokens, std::size_t begin, std::size_t end)
        : tokens_(tokens), index_(begin), end_(end) {}
    ~temporary_source() override { release(); }
    temporary_source(const temporary_source&) = delete;
    temporary_source& operator=(const temporary_source&) = delete;

    [[nodiscard]] const char* next_token() override {
        release();
        if (index_ >= end_) return nullptr;
        const std::string& token = tokens_[index_++];
        current_ = new char[token.size() + 1];
        std::memcpy(current_, token.c_str(), token.size() + 1);
        return current_;
    }
    [[nodiscard]] bool is_temporary() const override { return true; }

  private:
    void release() {
        delete[] current_;
        current_ = nullptr;
    }

    const std::vector<std::string>& tokens_;
    std::size_t index_;
    std::size_t end_;
    char* current_ = nullptr;
};

// Ostrel's descriptors as it sets them up: a secret key and one file.
struct ostrel_set {
    ostrel_set() {
        key.secret = true;
        input.one_value = true;
    }
    ostrel_set(const ostrel_set&) = delete;
    ostrel_set& operator=(const ostrel_set&) = delete;

    CmdArgNote version{'v', "version", "Ostrel v. 0.1, use with caution\nsecond\nthird", 0};
    CmdArgSwitch encrypt{'e', "encrypt", "encrypt file, default is decrypt.", 0};
    CmdArgText key{'k', "key", "String", "your secret key, don't forget it!",
                   FORM_NEEDED | FORM_VAL_NEEDED};
    CmdArgText input{"input-file", "input file to process.", FORM_POSITIONAL | FORM_VAL_NEEDED};

    std::vector<CmdArg*> args() { return {&version, &encrypt, &key, &input}; }
    std::vector<CmdArgText*> texts() { return {&key, &input}; }
};

struct rich_set {
    CmdArgSwitch encrypt{'e', "encrypt", "encrypt the file.", 0};
    CmdArgSwitch verbose{'v', "verbose", "; left out of the listing.", 0};
    CmdArgSwitch quiet{'\0', "quiet", "a keyword alone.", 0};
    CmdArgSwitch quick{'q', nullptr, "a character alone.", 0};
    CmdArgSwitch height{'h', "height", "shadows the help abbreviation -h.", 0};
    CmdArgText key{'k', "key", "String", "the key.", FORM_NEEDED | FORM_VAL_NEEDED};
    CmdArgText keyed{'K', "keyed", "[String]", "shares a prefix with key.", 0};
    CmdArgText output{'o', "output", "[file]", "an optional value.", 0};
    CmdArgText joined{'j', "joined", "value", "only in the same token.", FORM_VAL_JOINED};
    CmdArgText joined_optional{'J', "jopt", "[value]", "optional, same token.", FORM_VAL_JOINED};
    CmdArgText apart{'a', "apart", "value", "only in the next token.", FORM_VAL_APART};
    fuzz_list files{'f', "file", "[name ...]", "an optional list.", 0};
    fuzz_list filters{'F', "filter", "pattern...", "a list that needs values.", 0};
    fuzz_number number{'n', "number", "count", "digits; the rest of the token goes on.", 0};
    fuzz_number numbers{'N', "numbers", "[count ...]", "a joined optional list of numbers.",
                        FORM_VAL_JOINED};
    CmdArgNote version{'V', "version", "release 1\n\tsecond line", 0};
    CmdArgText input{"input", "the required positional.", FORM_POSITIONAL};
    CmdArgText target{"[target]", "an optional positional.", FORM_POSITIONAL};
    fuzz_list rest{"[rest ...]", "all the others.", FORM_POSITIONAL};

    std::vector<CmdArg*> args() {
        return {&encrypt, &verbose, &quiet,           &quick,  &height, &key,     &keyed,
                &output,  &joined,  &joined_optional, &apart,  &files,  &filters, &number,
                &numbers, &version, &input,           &target, &rest};
    }
    std::vector<CmdArgText*> texts() {
        return {&key, &keyed, &output, &joined, &joined_optional, &apart, &input, &target};
    }
};

struct parse_plan {
    unsigned options;
    std::uint8_t flags;
    const std::vector<std::string>* tokens;
    std::vector<const char*> pointers;
};

bool points_into(const char* text, const std::vector<std::string>& tokens) {
    for (const std::string& t : tokens) {
        if (text >= t.c_str() && text <= t.c_str() + t.size()) return true;
    }
    return false;
}

void run_one_parse(CmdLine& cmd, parse_plan& plan) {
    const std::vector<std::string>& tokens = *plan.tokens;
    const std::size_t n = tokens.size();
    const bool temporary = (plan.flags & 0x04) != 0;
    const bool split = (plan.flags & 0x08) != 0;
    const std::size_t half = n / 2;
    if (temporary) {
        if (split) {
            temporary_source first(tokens, 0, half);
            temporary_source second(tokens, half, n);
            cmd.start_parse();
            (void)cmd.parse(first, false);
            (void)cmd.parse(second, false);
            cmd.finish_parse();
        } else {
            temporary_source all(tokens, 0, n);
            (void)cmd.parse(all, true);
        }
        return;
    }
    const int count = static_cast<int>(plan.pointers.size());
    if (split) {
        CmdArgvSource first(static_cast<int>(half), plan.pointers.data());
        CmdArgvSource second(count - static_cast<int>(half), plan.pointers.data() + half);
        cmd.start_parse();
        (void)cmd.parse(first, false);
        (void)cmd.parse(second, false);
        cmd.finish_parse();
    } else {
        CmdArgvSource all(count, plan.pointers.data());
        (void)cmd.parse(all, true);
    }
}

// Where text values may point after a parse: a copy of their own when the token text was
// temporary or the value is secret, else into the tokens themselves; and they are readable
// either way.
void check_values(const std::vector<CmdArgText*>& texts, const parse_plan& plan) {
    const bool temporary = (plan.flags & 0x04) != 0;
    for (const CmdArgText* t : texts) {
        if (t->value.text == nullptr) continue;
        const std::size_t length = std::strlen(t->value.text);
        (void)length;
        if (temporary || (plan.options & CL_COPY_VALUES) || t->secret) {
            FUZZ_CHECK(t->value.owned);
        } else {
            FUZZ_CHECK(!t->value.owned);
            FUZZ_CHECK(points_into(t->value.text, *plan.tokens));
        }
    }
}

template <typename Set>
void fuzz_set(Set& set, const char* argv0, parse_plan& plan, unsigned width, int odd_level) {
    std::vector<CmdArg*> args = set.args();
    std::ostringstream messages;
    auto run = [&](CmdLine& cmd) {
        cmd.options = plan.options & 0xFFFFu;
        cmd.quit_handler = record_quit;
        cmd.err_stream = (plan.flags & 0x10) ? nullptr : &messages;
        const int before = quits().with_2;
        run_one_parse(cmd, plan);
        check_after_parse(cmd, args, before);
        check_values(set.texts(), plan);
        if (plan.flags & 0x20) {
            const int again = quits().with_2;
            run_one_parse(cmd, plan);
            check_after_parse(cmd, args, again);
            check_values(set.texts(), plan);
        }
        exercise_usage(cmd, args, width, odd_level);
    };
    if constexpr (std::is_same_v<Set, ostrel_set>) {
        CmdLine cmd(argv0, &set.version, &set.encrypt, &set.key, &set.input, nullptr);
        run(cmd);
        // What Ostrel relies on when parse comes back clean: both values are there.
        if (cmd.status == PARSE_OK) {
            FUZZ_CHECK(set.key.value.text != nullptr);
            FUZZ_CHECK(set.input.value.text != nullptr);
        }
    } else {
        CmdLine cmd(argv0, &set.encrypt, &set.verbose, &set.quiet, &set.quick, &set.height,
                    &set.key, &set.keyed, &set.output, &set.joined, &set.joined_optional,
                    &set.apart, &set.files, &set.filters, &set.number, &set.numbers, &set.version,
                    &set.input, &set.target, &set.rest, nullptr);
        run(cmd);
    }
}

}  // namespace

FUZZ_TARGET(parser) {
    keep_stdin_off_terminal();
    fuzz_input in(data, size);
    parse_plan plan{};
    plan.options = in.u16();
    plan.flags = in.byte();
    choose_environment(in.byte());
    const unsigned width = in.byte();
    const int odd_level = static_cast<int>(static_cast<std::int8_t>(in.byte()));

    std::vector<std::string> tokens;
    while (!in.empty() && tokens.size() < max_tokens) tokens.push_back(in.text());
    std::string argv0_text;
    const bool has_argv0 = (plan.flags & 0x02) != 0 && !tokens.empty();
    if (has_argv0) {
        argv0_text = tokens.front();
        tokens.erase(tokens.begin());
    }
    plan.tokens = &tokens;
    // Writable, as a process's arguments are: the parser blanks a secret's token and refused ones.
    for (std::string& t : tokens) plan.pointers.push_back(t.data());
    if ((plan.flags & 0x40) && !plan.pointers.empty()) {
        plan.pointers[plan.pointers.size() / 2] = nullptr;
    }

    captured_output capture;
    const char* argv0 = has_argv0 ? argv0_text.c_str() : nullptr;
    if (plan.flags & 0x01) {
        rich_set set;
        fuzz_set(set, argv0, plan, width, odd_level);
    } else {
        ostrel_set set;
        fuzz_set(set, argv0, plan, width, odd_level);
    }
    return 0;
}
