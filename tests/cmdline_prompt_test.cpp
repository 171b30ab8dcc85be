// SPDX-License-Identifier: MIT
// The check for missing arguments and prompting for them: in process for what needs no
// terminal, and in a child on a real pseudo-terminal for the prompts, the echo and interrupts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cmdline/cmd_internal.h"
#include "cmdline/cmd_line.h"
#include "platform/terminal.h"

using namespace ostrelargs;  // the argument library under test

namespace {

std::vector<int> quits_seen;

int record_quit(int exit_status) {
    quits_seen.push_back(exit_status);
    return exit_status;
}

// Records every accepted text in order; rejects the text "bad".
class CmdArgRecorder : public CmdArg {
  public:
    using CmdArg::CmdArg;
    int compile(const char*& cursor, CmdLine& /*cmd*/) override {
        if (cursor == nullptr) return 0;
        const bool rejected = std::strcmp(cursor, "bad") == 0;
        if (!rejected) texts.emplace_back(cursor);
        cursor = nullptr;
        return rejected ? -1 : 0;
    }
    std::vector<std::string> texts;
};

// The tokens in writable storage that lives for the whole process, as argv does: a secret's
// token is blanked as its value is taken.
unsigned parse_whole(CmdLine& cmd, const std::vector<const char*>& tokens) {
    static std::deque<std::string> storage;
    std::vector<const char*> writable;
    for (const char* token : tokens) writable.push_back(storage.emplace_back(token).data());
    CmdArgvSource source(static_cast<int>(writable.size()), writable.data());
    return cmd.parse(source, true);
}

std::string hex(unsigned bits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%03x", bits);
    return text;
}

std::string quoted(const char* text) {
    return text != nullptr ? "[" + std::string(text) + "]" : "null";
}

// --- in process: what check_missing reports before any prompting ---

class CheckMissingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("PROMPT_USER");
        quits_seen.clear();
    }
};

TEST_F(CheckMissingTest, NamesOnlyWhatItStopsAfter) {
    // clang-format off
    struct Case { const char* name; unsigned options; unsigned status_before; unsigned status;
                  const char* errors; };
    const Case cases[] = {
        // The first missing one sets FAIL_ABSENT_ARG, the second is named and ends the check.
        {"three_missing", 0, PARSE_OK, FAIL_ABSENT_ARG,
         "tool: -a A required.\ntool: -b B required.\n"},
        // An earlier fault stops the check after the first name, without FAIL_ABSENT_ARG.
        {"earlier_fault", 0, FAIL_SURPLUS, FAIL_SURPLUS, "tool: -a A required.\n"},
        {"earlier_fault_keep_going", CL_KEEP_GOING, FAIL_SURPLUS, FAIL_SURPLUS | FAIL_ABSENT_ARG,
         "tool: -a A required.\ntool: -b B required.\n"},
        {"silent", CL_SILENT, PARSE_OK, FAIL_ABSENT_ARG, ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CmdArgNote note('n', "note", "a required note is never missing", FORM_NEEDED);
        CmdArgText a('a', "alpha", "A", "", FORM_NEEDED | FORM_VAL_NEEDED);
        CmdArgText given('g', "given", "G", "", FORM_NEEDED | FORM_VAL_NEEDED);
        CmdArgText b('b', "beta", "B", "", FORM_NEEDED | FORM_VAL_NEEDED);
        CmdArgText c3('c', "gamma", "C", "", FORM_NEEDED | FORM_VAL_NEEDED);
        CmdLine cmd("tool", &note, &a, &given, &b, &c3, nullptr);
        std::ostringstream errors;
        cmd.err_stream = &errors;
        cmd.start_parse();
        given.seen = SEEN_ARG;
        cmd.status = static_cast<std::uint16_t>(c.status_before);
        cmd.options |= c.options;
        EXPECT_EQ(cmd.check_missing(), c.status);
        EXPECT_EQ(cmd.status, c.status);
        EXPECT_EQ(errors.str(), c.errors);
    }
}

TEST_F(CheckMissingTest, NamesInTheSyntaxOfTheParse) {
    CmdArgText key('k', "key", "String", "", FORM_NEEDED | FORM_VAL_NEEDED);
    CmdArgSwitch encrypt('e', "encrypt", "", 0);
    CmdLine cmd("tool", &encrypt, &key, nullptr);
    std::ostringstream errors;
    cmd.err_stream = &errors;
    cmd.quit_handler = record_quit;
    setenv("USAGE_LEVEL", "0", 1);
    EXPECT_EQ(parse_whole(cmd, {"--encrypt"}), FAIL_ABSENT_ARG);
    unsetenv("USAGE_LEVEL");
    EXPECT_EQ(errors.str(), "tool: --key String required.\n");
}

TEST_F(CheckMissingTest, PromptingOffTheTerminalFailsQuietly) {
    if (platform::stdin_is_terminal() && platform::stderr_is_terminal())
        GTEST_SKIP() << "run from a terminal";
    CmdArgText input("input-file", "", FORM_POSITIONAL | FORM_VAL_NEEDED);
    CmdLine cmd("tool", &input, nullptr);
    EXPECT_EQ(cmd.prompt_for(input), 1);
}

// --- on a pseudo-terminal ---

using Clock = std::chrono::steady_clock;
// Long enough for a loaded machine under an emulator; a passing test never waits it out.
constexpr auto patience = std::chrono::seconds(30);

const char done_mark[] = "<<done>>";

int millis_left(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote <= 0) return;
        done += static_cast<std::size_t>(wrote);
    }
}

// Reads what is there within the deadline; false at the end of the data or on timeout.
bool read_some(int fd, std::string& into, Clock::time_point deadline) {
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, millis_left(deadline)) <= 0) return false;
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(got));
    return true;
}

enum class Redirect { none, stdin_from_pipe, stderr_to_pipe };

struct ChildSetup {
    const char* prompt_user = nullptr;  // PROMPT_USER; null leaves it unset
    Redirect redirect = Redirect::none;
};

// A child process whose standard streams are a fresh pseudo-terminal (its controlling terminal),
// with output processing off so the bytes arrive as written. The body's result text comes back
// on a pipe of its own; the child then writes done_mark on the terminal and waits to be released,
// so the transcript is complete before it exits. The destructor kills a child still running.
class PtyChild {
  public:
    PtyChild(const ChildSetup& setup, const std::function<std::string()>& body) {
        int result_pipe[2];
        int release_pipe[2];
        int side_pipe[2];
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0 || pipe(result_pipe) != 0 ||
            pipe(release_pipe) != 0 || pipe(side_pipe) != 0) {
            return;
        }
        std::cout.flush();
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(master_);
            close(result_pipe[0]);
            close(release_pipe[1]);
            if (login_tty(slave_) != 0) _exit(120);
            termios settings{};
            tcgetattr(STDIN_FILENO, &settings);
            settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
            tcsetattr(STDIN_FILENO, TCSANOW, &settings);
            if (setup.redirect == Redirect::stdin_from_pipe) dup2(side_pipe[0], STDIN_FILENO);
            if (setup.redirect == Redirect::stderr_to_pipe) dup2(side_pipe[1], STDERR_FILENO);
            close(side_pipe[0]);
            close(side_pipe[1]);
            if (setup.prompt_user != nullptr) {
                setenv("PROMPT_USER", setup.prompt_user, 1);
            } else {
                unsetenv("PROMPT_USER");
            }
            setenv("USAGE_LEVEL", "0", 1);
            write_all(result_pipe[1], body());
            close(result_pipe[1]);
            std::cerr.flush();
            std::cout << done_mark << std::flush;
            char released = 0;
            // A byte or the parent's end closing: either ends the wait (a void cast does not
            // quiet glibc's warn_unused_result under _FORTIFY_SOURCE).
            [[maybe_unused]] const ssize_t got = read(release_pipe[0], &released, 1);
            _exit(0);
        }
        close(result_pipe[1]);
        close(release_pipe[0]);
        result_fd_ = result_pipe[0];
        release_fd_ = release_pipe[1];
        if (setup.redirect == Redirect::stdin_from_pipe) {
            side_fd_ = side_pipe[1];
            close(side_pipe[0]);
        } else {
            side_fd_ = side_pipe[0];
            close(side_pipe[1]);
        }
    }

    ~PtyChild() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (const int fd : {master_, slave_, result_fd_, release_fd_, side_fd_}) {
            if (fd >= 0) close(fd);
        }
    }

    PtyChild(const PtyChild&) = delete;
    PtyChild& operator=(const PtyChild&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }

    // Waits until `text` appears after the previous match; false after the deadline.
    bool wait_for(const std::string& text) {
        const auto deadline = Clock::now() + patience;
        for (;;) {
            const std::size_t at = transcript_.find(text, matched_);
            if (at != std::string::npos) {
                matched_ = at + text.size();
                return true;
            }
            if (!read_some(master_, transcript_, deadline)) return false;
        }
    }

    void type(const std::string& text) { write_all(master_, text); }

    // Writes to the child's standard input pipe and closes it (Redirect::stdin_from_pipe).
    void feed_stdin_pipe(const std::string& text) {
        write_all(side_fd_, text);
        close(side_fd_);
        side_fd_ = -1;
    }

    // Lets the child finish: its result text, with the whole transcript.
    std::string finish() {
        if (!wait_for(done_mark)) return "(child did not finish)";
        close(release_fd_);
        release_fd_ = -1;
        std::string result;
        const auto deadline = Clock::now() + patience;
        while (read_some(result_fd_, result, deadline)) {
        }
        exit_status_ = reap();
        return result;
    }

    // What the child wrote on the side pipe (Redirect::stderr_to_pipe), once it has finished.
    std::string side_output() {
        std::string text;
        const auto deadline = Clock::now() + patience;
        while (read_some(side_fd_, text, deadline)) {
        }
        return text;
    }

    // Waits for the child to end on its own, for instance by a signal; its wait status.
    int reap() {
        const auto deadline = Clock::now() + patience;
        while (Clock::now() < deadline) {
            int wait_status = 0;
            if (waitpid(pid_, &wait_status, WNOHANG) == pid_) {
                pid_ = -1;
                return wait_status;
            }
            usleep(2000);
        }
        return -1;
    }

    void send(int sig) const { kill(pid_, sig); }

    // The terminal's settings as the child left them.
    [[nodiscard]] termios settings() const {
        termios now{};
        tcgetattr(slave_, &now);
        return now;
    }

    const std::string& transcript() const { return transcript_; }
    [[nodiscard]] int exit_status() const { return exit_status_; }

  private:
    pid_t pid_ = -1;
    int master_ = -1;
    int slave_ = -1;
    int result_fd_ = -1;
    int release_fd_ = -1;
    int side_fd_ = -1;
    std::string transcript_;
    std::size_t matched_ = 0;
    int exit_status_ = -1;
};

// The sample program as prompting sees it: the key is required and secret, like Ostrel's.
struct Tool {
    Tool() {
        key.secret = true;
        cmd.quit_handler = record_quit;
    }
    std::string parse(std::vector<const char*> tokens) {
        quits_seen.clear();
        const unsigned status = parse_whole(cmd, std::move(tokens));
        std::string quits;
        for (const int q : quits_seen) quits += std::to_string(q);
        return "status=" + hex(status) + " key=" + quoted(key.value.text) +
               " input=" + quoted(input.value.text) + " quits=" + quits;
    }

    CmdArgSwitch encrypt{'e', "encrypt", "encrypt the file", 0};
    CmdArgText key{'k', "key", "String", "the key text", FORM_NEEDED | FORM_VAL_NEEDED};
    CmdArgText input{"input-file", "the file", FORM_POSITIONAL | FORM_VAL_NEEDED};
    CmdLine cmd{"tool", &encrypt, &key, &input, nullptr};
};

std::string parse_tool(std::vector<const char*> tokens, unsigned options = 0) {
    Tool tool;
    tool.cmd.options |= options;
    std::string result = tool.parse(std::move(tokens));
    if (tool.input.value.text != nullptr) {
        result +=
            " owned=" + std::to_string(tool.input.value.owned) + " seen=" + hex(tool.input.seen);
    }
    return result;
}

const std::string input_prompt = "tool: input-file required.\n\rEnter input-file: ";

TEST(PromptTest, TypedValueIsUsed) {
    // clang-format off
    struct Case { const char* name; const char* prompt_user; unsigned options; };
    const Case cases[] = {
        {"prompt_user", "1",     0},
        {"any_text",    "no",    0},
        {"ask_missing", nullptr, CL_ASK_MISSING},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildSetup setup;
        setup.prompt_user = c.prompt_user;
        PtyChild child(setup, [&] { return parse_tool({"-k", "s"}, c.options); });
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.wait_for(input_prompt)) << child.transcript();
        child.type("my file\n");
        EXPECT_EQ(child.finish(), "status=0x000 key=[s] input=[my file] quits= owned=1 seen=" +
                                      hex(SEEN_ARG | SEEN_VALUE | SEEN_VAL_APART));
        EXPECT_EQ(child.transcript(), input_prompt + "my file\n" + done_mark);
    }
}

TEST(PromptTest, EmptyReplyOrEndOfInputFails) {
    for (const char* reply : {"\n", "\x04"}) {
        SCOPED_TRACE(static_cast<int>(reply[0]));
        ChildSetup setup;
        setup.prompt_user = "1";
        PtyChild child(setup, [] { return parse_tool({"-k", "s"}); });
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.wait_for(input_prompt)) << child.transcript();
        child.type(reply);
        EXPECT_EQ(child.finish(), "status=0x001 key=[s] input=null quits=2");
        EXPECT_NE(child.transcript().find("tool: error - no input-file given!\n"),
                  std::string::npos)
            << child.transcript();
    }
}

TEST(PromptTest, NoPromptUnlessEnabledOnTwoTerminals) {
    // clang-format off
    struct Case { const char* name; const char* prompt_user; Redirect redirect;
                  const char* transcript; const char* side; };
    const Case cases[] = {
        {"prompt_user_unset", nullptr, Redirect::none,
         "tool: input-file required.\n", ""},
        {"prompt_user_empty", "",      Redirect::none,
         "tool: input-file required.\n", ""},
        {"stdin_is_a_pipe",   "1",     Redirect::stdin_from_pipe,
         "tool: input-file required.\n", ""},
        {"stderr_is_a_pipe",  "1",     Redirect::stderr_to_pipe,
         "", "tool: input-file required.\n"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildSetup setup;
        setup.prompt_user = c.prompt_user;
        setup.redirect = c.redirect;
        PtyChild child(setup, [] {
            std::string result = parse_tool({"-k", "s"});
            // Whatever waits on a redirected standard input was left there.
            if (!platform::stdin_is_terminal()) result += " stdin=" + platform::read_stdin_line();
            return result;
        });
        ASSERT_TRUE(child.started());
        if (c.redirect == Redirect::stdin_from_pipe) child.feed_stdin_pipe("name\n");
        std::string expected = "status=0x001 key=[s] input=null quits=2";
        if (c.redirect == Redirect::stdin_from_pipe) expected += " stdin=name";
        EXPECT_EQ(child.finish(), expected);
        EXPECT_EQ(child.transcript(), std::string(c.transcript) + done_mark);
        if (c.redirect == Redirect::stderr_to_pipe) {
            EXPECT_EQ(child.side_output(), c.side);
        }
    }
}

std::string parse_list() {
    quits_seen.clear();
    CmdArgRecorder files("file", "the files", FORM_POSITIONAL | FORM_VAL_NEEDED | FORM_MANY);
    CmdLine cmd("tool", &files, nullptr);
    cmd.quit_handler = record_quit;
    const unsigned status = parse_whole(cmd, {});
    std::string result = "status=" + hex(status) + " files=";
    for (const std::string& text : files.texts) result += "[" + text + "]";
    result += " quits=";
    for (const int q : quits_seen) result += std::to_string(q);
    return result;
}

const std::string list_intro =
    "tool: file required.\nEnter one file per line (enter a blank-line to stop).\n";
const std::string file_prompt = "\rEnter file: ";

TEST(PromptTest, ListFormReadsUntilABlankLine) {
    // clang-format off
    struct Case { const char* name; std::vector<std::string> lines; const char* result;
                  const char* last_message; };
    const Case cases[] = {
        {"two_values",  {"a", "b", ""},     "status=0x000 files=[a][b] quits=", nullptr},
        {"blank_first", {""},               "status=0x001 files= quits=2",
         "tool: error - no file given!\n"},
        // Values accepted before the rejected one stay.
        {"rejected",    {"a", "bad"},       "status=0x001 files=[a] quits=2",
         "tool: bad value for file argument.\n"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildSetup setup;
        setup.prompt_user = "1";
        PtyChild child(setup, [] { return parse_list(); });
        ASSERT_TRUE(child.started());
        std::string expected = list_intro;
        for (const std::string& line : c.lines) {
            ASSERT_TRUE(child.wait_for(file_prompt)) << child.transcript();
            child.type(line + "\n");
            expected += file_prompt + line + "\n";
        }
        EXPECT_EQ(child.finish(), c.result);
        if (c.last_message != nullptr) expected += c.last_message;
        EXPECT_EQ(child.transcript(), expected + done_mark);
    }
}

TEST(PromptTest, LongReplyIsTakenWhole) {
    const std::string long_line(300, 'y');
    {
        SCOPED_TRACE("single value");
        ChildSetup setup;
        setup.prompt_user = "1";
        PtyChild child(setup, [] { return parse_tool({"-k", "s"}); });
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.wait_for(input_prompt));
        child.type(long_line + "\n");
        EXPECT_EQ(child.finish(),
                  "status=0x000 key=[s] input=[" + long_line +
                      "] quits= owned=1 seen=" + hex(SEEN_ARG | SEEN_VALUE | SEEN_VAL_APART));
    }
    {
        // Had the line been cut, its rest would arrive as a second value.
        SCOPED_TRACE("list");
        ChildSetup setup;
        setup.prompt_user = "1";
        PtyChild child(setup, [] { return parse_list(); });
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.wait_for(file_prompt));
        child.type(long_line + "\n");
        ASSERT_TRUE(child.wait_for(file_prompt));
        child.type("\n");
        EXPECT_EQ(child.finish(), "status=0x000 files=[" + long_line + "] quits=");
    }
}

volatile sig_atomic_t child_interrupted = 0;

void note_interrupt(int /*sig*/) {
    child_interrupted = 1;
}

// Installs the program's own SIGINT handler and ignores SIGHUP, as a program might, then
// parses, and reports afterwards whether both dispositions and the echo are as before.
std::string parse_secret_and_report() {
    struct sigaction own {};
    own.sa_handler = note_interrupt;
    sigemptyset(&own.sa_mask);
    sigaction(SIGINT, &own, nullptr);
    signal(SIGHUP, SIG_IGN);
    std::string result = parse_tool({});
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    result += " int_handler=" + std::string(now.sa_handler == note_interrupt ? "own" : "other");
    sigaction(SIGHUP, nullptr, &now);
    result += " hup=" + std::string(now.sa_handler == SIG_IGN ? "ignored" : "other");
    termios settings{};
    tcgetattr(STDIN_FILENO, &settings);
    result += " echo=" + std::string((settings.c_lflag & ECHO) ? "on" : "off");
    result += " interrupted=" + std::to_string(child_interrupted);
    return result;
}

const std::string key_prompt = "tool: -k String required.\n\rEnter String: ";

TEST(PromptTest, SecretReplyIsNotEchoed) {
    ChildSetup setup;
    setup.prompt_user = "1";
    PtyChild child(setup, parse_secret_and_report);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for(key_prompt)) << child.transcript();
    child.type("hunter2\n");
    // The next prompt shows that the secret one is over; its reply is echoed again.
    ASSERT_TRUE(child.wait_for(input_prompt)) << child.transcript();
    child.type("visible\n");
    EXPECT_EQ(child.finish(), "status=0x000 key=[hunter2] input=[visible] quits= owned=1 seen=" +
                                  hex(SEEN_ARG | SEEN_VALUE | SEEN_VAL_APART) +
                                  " int_handler=own hup=ignored echo=on interrupted=0");
    // Only a line end follows the secret prompt.
    EXPECT_EQ(child.transcript(), key_prompt + "\n" + input_prompt + "visible\n" + done_mark);
    EXPECT_EQ(child.transcript().find("hunter2"), std::string::npos);
}

bool encrypt_is_set(const void* data) {
    return static_cast<const CmdArgSwitch*>(data)->value;
}

// The sample key asks again when the switch is on, as Ostrel's does when encrypting.
std::string parse_confirmed(std::vector<const char*> tokens, bool secret) {
    Tool tool;
    tool.key.secret = secret;
    tool.key.confirm_when = encrypt_is_set;
    tool.key.confirm_data = &tool.encrypt;
    return tool.parse(std::move(tokens));
}

const std::string key_again = "\rEnter String again: ";

// Whether to confirm is decided when the prompt comes, from what the tokens set: with -e the key
// is asked twice, without it once. The second prompt follows the echo rules of the first.
TEST(PromptTest, ConfirmationAsksAgainWhenThePredicateSaysSo) {
    // clang-format off
    struct Case { const char* name; std::vector<const char*> tokens; bool secret;
                  std::vector<std::string> replies; const char* result; std::string transcript; };
    const Case cases[] = {
        {"same twice", {"-e", "f"}, true, {"hunter2", "hunter2"},
         "status=0x000 key=[hunter2] input=[f] quits=",
         key_prompt + "\n" + key_again + "\n"},
        {"replies differ", {"-e", "f"}, true, {"hunter2", "hunter3"},
         "status=0x001 key=null input=[f] quits=2",
         key_prompt + "\n" + key_again + "\n" + "tool: error - the two String replies differ!\n"},
        {"empty second reply", {"-e", "f"}, true, {"hunter2", ""},
         "status=0x001 key=null input=[f] quits=2",
         key_prompt + "\n" + key_again + "\n" + "tool: error - the two String replies differ!\n"},
        {"switch off: once", {"f"}, true, {"hunter2"},
         "status=0x000 key=[hunter2] input=[f] quits=",
         key_prompt + "\n"},
        {"echoed both times", {"-e", "f"}, false, {"plain", "plain"},
         "status=0x000 key=[plain] input=[f] quits=",
         key_prompt + "plain\n" + key_again + "plain\n"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildSetup setup;
        setup.prompt_user = "1";
        PtyChild child(setup, [&] { return parse_confirmed(c.tokens, c.secret); });
        ASSERT_TRUE(child.started());
        for (std::size_t i = 0; i < c.replies.size(); ++i) {
            ASSERT_TRUE(child.wait_for(i == 0 ? key_prompt : key_again)) << child.transcript();
            if (c.secret) {
                ASSERT_FALSE(child.settings().c_lflag & ECHO) << "echo is on for reply " << i;
            }
            child.type(c.replies[i] + "\n");
        }
        EXPECT_EQ(child.finish(), c.result);
        EXPECT_EQ(child.transcript(), c.transcript + done_mark);
        if (c.secret) {
            EXPECT_EQ(child.transcript().find("hunter"), std::string::npos);
        }
    }
}

// The reply a heap scan looks for: long enough that no string keeps it inside itself, and never
// built on the heap by the test.
const char heap_secret[] = "a reply the heap must never hold 7f3a9c";

// Whether the process's heap (the [heap] mapping) holds heap_secret; async-signal-safe enough for
// a child that sits in read(): open, read and a plain loop, no allocation.
bool heap_holds_secret() {
    static char maps[1 << 16];
    const int fd = open("/proc/self/maps", O_RDONLY);
    if (fd < 0) return false;
    std::size_t used = 0;
    for (ssize_t got;
         used + 1 < sizeof maps && (got = read(fd, maps + used, sizeof maps - 1 - used)) > 0;) {
        used += static_cast<std::size_t>(got);
    }
    close(fd);
    maps[used] = '\0';
    const std::size_t needle = sizeof heap_secret - 1;
    for (char* line = maps; line != nullptr && *line != '\0';) {
        char* end = std::strchr(line, '\n');
        if (end != nullptr) *end = '\0';
        if (std::strstr(line, "[heap]") != nullptr) {
            char* dash = nullptr;
            const auto from = static_cast<std::uintptr_t>(std::strtoull(line, &dash, 16));
            const auto to = static_cast<std::uintptr_t>(std::strtoull(dash + 1, nullptr, 16));
            const auto* bytes = reinterpret_cast<const char*>(from);
            for (std::uintptr_t at = 0; at + needle <= to - from; ++at) {
                if (std::memcmp(bytes + at, heap_secret, needle) == 0) return true;
            }
        }
        line = end != nullptr ? end + 1 : nullptr;
    }
    return false;
}

void report_heap(int /*sig*/) {
    const char* answer = heap_holds_secret() ? "HEAP:found\n" : "HEAP:clean\n";
    [[maybe_unused]] const ssize_t wrote = write(STDOUT_FILENO, answer, std::strlen(answer));
}

// A prompted secret is read straight into secret memory and compared there: while the
// confirmation waits, and after the parse, the heap holds no copy of the first reply.
TEST(PromptTest, SecretRepliesNeverReachTheHeap) {
    ChildSetup setup;
    setup.prompt_user = "1";
    PtyChild child(setup, [] {
        struct sigaction scan {};
        scan.sa_handler = report_heap;
        // Not one of the signals that end a run, which a secret read gives up at: the read goes
        // on afterwards.
        scan.sa_flags = SA_RESTART;
        sigemptyset(&scan.sa_mask);
        sigaction(SIGURG, &scan, nullptr);
        Tool tool;
        tool.key.confirm_when = encrypt_is_set;
        tool.key.confirm_data = &tool.encrypt;
        // Looked at before any text of the test's own could hold the key.
        const unsigned status = parse_whole(tool.cmd, {"-e", "f"});
        const bool after = heap_holds_secret();
        const bool same =
            tool.key.value.text != nullptr && std::strcmp(tool.key.value.text, heap_secret) == 0;
        std::string result = "status=" + hex(status) + (same ? " same=yes" : " same=no");
        result += after ? " after=found" : " after=clean";
        return result;
    });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for(key_prompt)) << child.transcript();
    child.type(std::string(heap_secret) + "\n");
    ASSERT_TRUE(child.wait_for(key_again)) << child.transcript();
    child.send(SIGURG);
    ASSERT_TRUE(child.wait_for("HEAP:")) << child.transcript();
    ASSERT_TRUE(child.wait_for("\n")) << child.transcript();
    EXPECT_NE(child.transcript().find("HEAP:clean"), std::string::npos)
        << "the first reply is on the heap while the confirmation waits";
    child.type(std::string(heap_secret) + "\n");
    const std::string result = child.finish();
    EXPECT_EQ(result, "status=0x000 same=yes after=clean") << child.transcript();
}

TEST(PromptTest, InterruptDuringSecretReplyRestoresTheTerminal) {
    // clang-format off
    struct Case { const char* name; int sig; const char* typed; };
    const Case cases[] = {
        {"ctrl_c", SIGINT,  "\x03"},
        {"term",   SIGTERM, nullptr},
        {"hangup", SIGHUP,  nullptr},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildSetup setup;
        setup.prompt_user = "1";
        PtyChild child(setup, [] { return parse_tool({}); });
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.wait_for(key_prompt)) << child.transcript();
        ASSERT_FALSE(child.settings().c_lflag & ECHO) << "echo is off while the secret is read";
        child.type("hun");
        if (c.typed != nullptr) {
            child.type(c.typed);
        } else {
            child.send(c.sig);
        }
        const int wait_status = child.reap();
        ASSERT_TRUE(WIFSIGNALED(wait_status)) << wait_status;
        EXPECT_EQ(WTERMSIG(wait_status), c.sig);
        EXPECT_TRUE(child.settings().c_lflag & ECHO);
    }
}

TEST(PromptTest, InterruptHandledByTheProgramEndsTheReplyEmpty) {
    ChildSetup setup;
    setup.prompt_user = "1";
    PtyChild child(setup, parse_secret_and_report);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for(key_prompt)) << child.transcript();
    child.type("hun\x03");
    EXPECT_EQ(child.finish(),
              "status=0x001 key=null input=null quits=2"
              " int_handler=own hup=ignored echo=on interrupted=1");
    EXPECT_NE(child.transcript().find("tool: error - no String given!\n"), std::string::npos)
        << child.transcript();
    EXPECT_EQ(child.transcript().find("hun"), std::string::npos);
}

TEST(ReadReplyTest, ReadsOneLineAtATimeFromStandardInput) {
    const std::string long_line(1000, 'z');
    ChildSetup setup;
    setup.redirect = Redirect::stdin_from_pipe;
    PtyChild child(setup, [] {
        std::string result;
        result += "[" + read_reply("1> ") + "]";
        // Off a terminal a secret reply needs no line end of its own.
        result += "[" + read_reply("2> ", true) + "]";
        result += "[" + read_reply("3> ") + "]";
        result += "[" + read_reply("4> ") + "]";
        result += "[" + read_reply("5> ") + "]";
        return result;
    });
    ASSERT_TRUE(child.started());
    child.feed_stdin_pipe("first\nsecond\n" + long_line + "\nlast");
    EXPECT_EQ(child.finish(), "[first][second][" + long_line + "][last][]");
    EXPECT_EQ(child.transcript(), std::string("1> 2> 3> 4> 5> ") + done_mark);
}

}  // namespace
