// SPDX-License-Identifier: MIT
// Where varnix's bytes and messages go, run as a process from a shell: standard output as the
// output (appended, piped, redirected; messages then on standard error), the permissions of a new
// output, names that could drive a terminal, and an input that another program changes during
// the run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/child_launcher.h"
#include "tests/support/command_call.h"
#include "tests/support/process_runner.h"
#include "tests/support/progress_shown.h"
#include "tests/support/reason_line.h"
#include "tests/support/test_bytes.h"
#include "tests/support/test_folder.h"

#ifndef VARNIX_PATH
#error "VARNIX_PATH must name the varnix executable"
#endif

namespace {

namespace fs = std::filesystem;

const std::string key = "00112233445566778899aabbccddeeff";

class VarnixOutputs : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = make_test_folder("varnix_outputs"); }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path path(const std::string& name) const { return dir_ / name; }

    // Runs `script` with /bin/sh in the test's folder; in it, "$@" starts varnix (through the
    // emulator where the build needs one), followed by the script's own arguments.
    process_result shell(const std::string& script) const {
        process_launch launch;
        launch.program = "/bin/sh";
        launch.args = {"-c", "cd '" + dir_.string() + "' && " + script, "sh"};
        for (const std::string& word : launched({VARNIX_PATH})) launch.args.push_back(word);
        launch.out_path = path("sh.out").string();
        launch.err_path = path("sh.err").string();
        launch.host_program = true;
        const process_result r = run_process(launch);
        EXPECT_TRUE(r.started);
        return r;
    }

    // The plaintext back from a stream, through varnix from a regular file.
    bytes decrypted(const bytes& stream) {
        write_file(path("check.vx"), stream);
        fs::remove(path("check.plain"));
        const process_result r = shell("\"$@\" check.vx check.plain d " + key);
        EXPECT_EQ(r.status, 0) << r.out;
        return read_file(path("check.plain"));
    }

    fs::path dir_;
};

// Standard output named as the output is written as the shell set it up: `>>` appends after
// what the file held, a pipe carries the stream, `>` writes a fresh file; every spelling of
// standard output behaves alike.
TEST_F(VarnixOutputs, StandardOutputIsWrittenAsItIs) {
    const bytes plain = random_bytes(1000, 3);
    write_file(path("in"), plain);
    const std::string head = "log line\n";
    for (const char* name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        SCOPED_TRACE(name);
        const std::string run = "\"$@\" in " + std::string(name) + " e " + key;

        write_file(path("log"), bytes(head.begin(), head.end()));
        process_result r = shell(run + " >> log");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const bytes log = read_file(path("log"));
        ASSERT_EQ(log.size(), head.size() + plain.size() + 16);
        EXPECT_EQ(std::string(log.begin(), log.begin() + head.size()), head);
        EXPECT_TRUE(decrypted(bytes(log.begin() + head.size(), log.end())) == plain);

        fs::remove(path("piped"));
        r = shell("{ " + run + "; echo $? > status; } | cat > piped");
        EXPECT_EQ(read_file(path("status")), (bytes{'0', '\n'}));
        EXPECT_TRUE(decrypted(read_file(path("piped"))) == plain);

        write_file(path("fresh"), random_bytes(5000, 4));
        r = shell(run + " > fresh");
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(decrypted(read_file(path("fresh"))) == plain);
    }
}

// Every other name of an open descriptor is written through that descriptor as well, never
// opened again: after `2>>log` or `7>>log` the stream is appended and what the file held stays.
// An input named so is read through its descriptor. The input as the output through any of
// these names is refused (-6) and stays as it was; so is a descriptor open only for reading.
TEST_F(VarnixOutputs, NamesOfOpenDescriptorsAreWrittenThroughThem) {
    const bytes plain = random_bytes(1000, 13);
    write_file(path("in"), plain);
    const std::string head = "earlier lines\n";
    struct name_case {
        const char* name;
        const char* redirect;  // how the shell opens the descriptor on `target`
    };
    const name_case cases[] = {
        {"/dev/stderr", "2>>"},     {"/dev/fd/2", "2>>"},       {"/dev/fd/7", "7>>"},
        {"/proc/self/fd/7", "7>>"}, {"/proc/self/fd/2", "2>>"}, {"/dev/fd/9", "9>>"},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("log"), bytes(head.begin(), head.end()));
        process_result r =
            shell("\"$@\" in " + std::string(c.name) + " e " + key + " " + c.redirect + "log");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "");
        const bytes log = read_file(path("log"));
        ASSERT_EQ(log.size(), head.size() + plain.size() + 16);
        EXPECT_EQ(std::string(log.begin(), log.begin() + head.size()), head);
        EXPECT_TRUE(decrypted(bytes(log.begin() + head.size(), log.end())) == plain);

        r = shell("\"$@\" in " + std::string(c.name) + " e " + key + " " + c.redirect + "in");
        EXPECT_EQ(r.status, exit_status_of(-6));
        // Standard error is the input here: the reason goes beside the message instead.
        const std::string reason =
            std::string(c.redirect) == "2>>"
                ? "varnix: " + std::string(c.name) + ": the output is the input file\n"
                : "";
        EXPECT_EQ(r.out,
                  "The output file: " + std::string(c.name) + " could not be opened\n" + reason);
        EXPECT_TRUE(read_file(path("in")) == plain) << "the input was changed";
    }

    // Read through the descriptor: the input at the position the shell left it.
    const std::string sealed_name = "sealed";
    ASSERT_EQ(shell("\"$@\" in " + sealed_name + " e " + key).status, 0);
    for (const char* input : {"/dev/stdin", "/dev/fd/0", "/dev/fd/5", "/proc/self/fd/5"}) {
        SCOPED_TRACE(input);
        const std::string redirect = std::string(input).back() == '5' ? " 5<" : " <";
        fs::remove(path("back"));
        process_result r =
            shell("\"$@\" " + std::string(input) + " back d " + key + redirect + sealed_name);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(read_file(path("back")) == plain);

        // The input named as the output, through its descriptor and by its own name.
        r = shell("\"$@\" " + std::string(input) + " in e " + key + redirect + "in");
        EXPECT_EQ(r.status, exit_status_of(-6));
        EXPECT_EQ(r.out, "The output file: in could not be opened\n");
        EXPECT_TRUE(read_file(path("in")) == plain) << "the input was changed";
    }

    // A descriptor open for reading only cannot take the output; the file stays as it was.
    const process_result r = shell("\"$@\" in /dev/fd/7 e " + key + " 7<log");
    EXPECT_EQ(r.status, exit_status_of(-6));
    EXPECT_EQ(r.out, "The output file: /dev/fd/7 could not be opened\n");
    EXPECT_EQ(read_file(path("log")).size(), head.size() + plain.size() + 16);
}

// A reader that leaves early (`| head`) ends the run with SIGPIPE, as for any program in a pipe,
// without a message in the data or on standard error.
TEST_F(VarnixOutputs, AReaderThatLeavesEndsTheRunWithSigpipe) {
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
    if (now.sa_handler == SIG_IGN) GTEST_SKIP() << "SIGPIPE is ignored here, and so in the run";
    write_file(path("in"), random_bytes(4u << 20, 12));
    const process_result r =
        shell("{ \"$@\" in /dev/stdout e " + key + "; echo $? > status; } | head -c 100 > head");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(path("status")), (bytes{'1', '4', '1', '\n'}));
    EXPECT_EQ(read_file(path("head")).size(), 100u);
}

// With the output on standard output a message goes to standard error, so the data stays clean;
// an input that is standard output's own file is refused (-6) and kept as it was.
TEST_F(VarnixOutputs, MessagesLeaveTheDataAlone) {
    write_file(path("out"), bytes{});
    process_result r = shell("\"$@\" missing /dev/stdout e " + key + " > out");
    EXPECT_EQ(r.status, exit_status_of(-5));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "The input file: missing could not be opened\n" +
                         reason_line("varnix", "missing", system_reason(ENOENT)));
    EXPECT_TRUE(read_file(path("out")).empty());

    const bytes original = random_bytes(300, 5);
    write_file(path("f"), original);
    r = shell("\"$@\" f /dev/stdout d " + key + " >> f");
    EXPECT_EQ(r.status, exit_status_of(-6));
    EXPECT_EQ(r.err, "The output file: /dev/stdout could not be opened\n" +
                         reason_line("varnix", "/dev/stdout", "the output is the input file"));
    EXPECT_TRUE(read_file(path("f")) == original);

    r = shell("\"$@\" f /dev/stdout x " + key + " > out");
    EXPECT_EQ(r.status, exit_status_of(-1));
    EXPECT_EQ(r.err, "usage: varnix in_filename out_filename [d/e] key_in_hex\n");
    EXPECT_TRUE(read_file(path("out")).empty());
}

unsigned mode_of(const fs::path& p) {
    struct stat info;
    EXPECT_EQ(::stat(p.c_str(), &info), 0);
    return info.st_mode & 07777;
}

// A new output takes a regular input's permission bits, less the umask, so a private file's
// plaintext stays private; input through a pipe gives the usual bits, and an existing output
// keeps its own.
TEST_F(VarnixOutputs, NewOutputsKeepTheInputsPermissions) {
    write_file(path("plain"), random_bytes(100, 6));
    ASSERT_EQ(shell("\"$@\" plain cipher e " + key).status, 0);
    for (const unsigned umask_bits : {022u, 077u}) {
        char umask_text[8];
        std::snprintf(umask_text, sizeof umask_text, "%03o", umask_bits);
        for (const unsigned input_mode : {0600u, 0640u, 0644u}) {
            for (const char* from : {"plain", "cipher"}) {
                const char* mode = std::strcmp(from, "plain") == 0 ? "e" : "d";
                SCOPED_TRACE(std::string("umask ") + umask_text + " input " +
                             std::to_string(input_mode) + " " + mode);
                fs::permissions(path(from), static_cast<fs::perms>(input_mode));
                fs::remove(path("new"));
                const std::string prefix = std::string("umask ") + umask_text + " && ";
                ASSERT_EQ(shell(prefix + "\"$@\" " + from + " new " + mode + " " + key).status, 0);
                EXPECT_EQ(mode_of(path("new")), input_mode & ~umask_bits);

                fs::remove(path("new"));
                ASSERT_EQ(
                    shell(prefix + "cat " + from + " | \"$@\" /dev/stdin new " + mode + " " + key)
                        .status,
                    0);
                EXPECT_EQ(mode_of(path("new")), 0666u & ~umask_bits);

                write_file(path("old"), bytes{1, 2, 3});
                fs::permissions(path("old"), static_cast<fs::perms>(0604));
                ASSERT_EQ(shell(prefix + "\"$@\" " + from + " old " + mode + " " + key).status, 0);
                EXPECT_EQ(mode_of(path("old")), 0604u);
            }
        }
    }
    fs::permissions(path("plain"), fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(path("cipher"), fs::perms::owner_read | fs::perms::owner_write);
}

// What varnix prints on a pseudo-terminal: standard output on the terminal, the rest of the run
// as usual.
std::string on_terminal(const std::vector<std::string>& args) {
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::vector<std::string> argv = launched({VARNIX_PATH});
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> pointers = writable_argv(argv);
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    std::string seen;
    if (pid < 0) return seen;
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the child has gone and closed its side
        seen.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    return seen;
}

// A name that holds control characters or bytes that are not UTF-8 is shown escaped on a
// terminal, so it cannot drive it; to a file or a pipe the message is the name's bytes.
TEST_F(VarnixOutputs, NamesCannotDriveTheTerminal) {
    struct name_case {
        std::string name;
        std::string shown;
    };
    const name_case cases[] = {
        {"x\n\x1b[31mRED", "x\\n\\033[31mRED"},
        {"bell\a\ttab", "bell\\a\\ttab"},
        {"c1\xc2\x9b"
         "2J",
         "c1\\302\\2332J"},
        {"bad\xff\xc3", "bad\\377\\303"},
        {"caf\xc3\xa9 \xe6\x97\xa5", "caf\xc3\xa9 \xe6\x97\xa5"},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.shown);
        const std::string missing = (dir_ / c.name).string();
        const std::string shown_dir = dir_.string();
        // The terminal turns each line feed of the message into CR LF. The reason line names
        // the file the same way.
        const std::string shown = shown_dir + "/" + c.shown;
        EXPECT_EQ(on_terminal({missing, path("out").string(), "e", key}),
                  "The input file: " + shown + " could not be opened\r\nvarnix: " + shown + ": " +
                      system_reason(ENOENT) + "\r\n");
        const process_result r = shell("\"$@\" '" + missing + "' out e " + key);
        EXPECT_EQ(r.out, "The input file: " + missing + " could not be opened\n");
        EXPECT_EQ(r.err, reason_line("varnix", missing, system_reason(ENOENT)));
    }
}

// ---- The key from standard input (@-) and from the terminal (-) ----

// The key on standard input, as a pipe or a file gives it, with a line end of either kind: the
// same bytes as the digits as the argument, in both directions.
TEST_F(VarnixOutputs, KeyFromStandardInputGivesTheKeyOfItsDigits) {
    const bytes plain = random_bytes(70, 50);
    write_file(path("in"), plain);
    const std::string key192 = key + "0123456789abcdef";
    const std::string key256 = key + key;
    for (const std::string& k : {key, key192, key256}) {
        for (const char* end : {"\\n", "\\r\\n", ""}) {
            SCOPED_TRACE(std::to_string(k.size()) + " digits, line end \"" + end + "\"");
            const std::string echo = "printf '%s" + std::string(end) + "' " + k;
            process_result r = shell(echo + " | \"$@\" in enc e @-");
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out + r.err, "");
            ASSERT_EQ(shell("\"$@\" enc dec d " + k).status, 0);
            EXPECT_TRUE(read_file(path("dec")) == plain);

            ASSERT_EQ(shell(echo + " > keyfile").status, 0);
            r = shell("\"$@\" enc dec2 d @- < keyfile");
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out + r.err, "");
            EXPECT_TRUE(read_file(path("dec2")) == plain);
        }
    }
}

// Standard input cannot be the key and the input at once: refused (-2) before anything is read,
// whichever name the input has for it.
TEST_F(VarnixOutputs, KeyFromStandardInputThatIsTheInputIsRefused) {
    write_file(path("in"), random_bytes(40, 51));
    const std::string refused = "key must be in hexadecimal notation\n";
    const std::string reason =
        "varnix: standard input: it is the input file, which cannot hold the key too\n";
    for (const char* run : {"\"$@\" in out e @- < in", "\"$@\" /dev/stdin out e @- < in",
                            "cat in | \"$@\" /dev/stdin out e @-"}) {
        SCOPED_TRACE(run);
        const process_result r = shell(run);
        EXPECT_EQ(r.status, exit_status_of(-2));
        EXPECT_EQ(r.out, refused);
        EXPECT_EQ(r.err, reason);
        EXPECT_FALSE(fs::exists(path("out")));
    }
}

// varnix on a fresh pseudo-terminal (its standard streams all on it): the test waits for each
// prompt before typing its reply, as a person would, and returns everything the terminal showed.
struct terminal_run {
    int status = -1;
    std::string shown;
};

bool read_until(int master, const std::string& wanted, std::string& seen) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen.find(wanted) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        struct pollfd p = {master, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) return false;
        seen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

terminal_run with_replies(const std::vector<std::string>& args,
                          const std::vector<std::string>& replies) {
    terminal_run result;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::vector<std::string> argv = launched({VARNIX_PATH});
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> pointers = writable_argv(argv);
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    if (pid < 0) return result;
    std::size_t prompts_seen = 0;
    for (const std::string& reply : replies) {
        // Each prompt ends with ": "; the reply goes only once it shows, echo off by then.
        std::string rest;
        const bool prompted = read_until(master, ": ", rest);
        result.shown += rest;
        EXPECT_TRUE(prompted) << "no prompt " << prompts_seen + 1 << " after " << result.shown;
        ++prompts_seen;
        const std::string line = reply + "\n";
        EXPECT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    std::string rest;
    // Everything up to the end, which a read tells with EIO once the child has gone.
    (void)read_until(master, "\x01never shown", rest);
    result.shown += rest;
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    result.status = WIFEXITED(status) ? static_cast<signed char>(WEXITSTATUS(status)) : -1000;
    return result;
}

// "-" asks on the terminal without echo, twice to encrypt, once to decrypt: what is typed never
// shows, and the key is the one the digits make as the argument.
TEST_F(VarnixOutputs, KeyAskedForOnTheTerminalIsNotEchoed) {
    const bytes plain = random_bytes(45, 52);
    write_file(path("in"), plain);
    const std::string key256 = key + "ffeeddccbbaa99887766554433221100";
    for (const std::string& k : {key, key256}) {
        SCOPED_TRACE(std::to_string(k.size()) + " digits");
        const terminal_run enc =
            with_replies({path("in").string(), path("enc").string(), "e", "-"}, {k, k});
        EXPECT_EQ(enc.status, 0) << enc.shown;
        EXPECT_EQ(enc.shown.find(k), std::string::npos) << enc.shown;
        EXPECT_NE(enc.shown.find("again: "), std::string::npos) << enc.shown;
        ASSERT_EQ(shell("\"$@\" enc dec d " + k).status, 0);
        EXPECT_TRUE(read_file(path("dec")) == plain);

        const terminal_run dec =
            with_replies({path("enc").string(), path("dec2").string(), "d", "-"}, {" " + k});
        EXPECT_EQ(dec.status, 0) << dec.shown;
        EXPECT_EQ(dec.shown.find(k), std::string::npos) << dec.shown;
        EXPECT_EQ(dec.shown.find("again"), std::string::npos) << dec.shown;
        EXPECT_TRUE(read_file(path("dec2")) == plain);
    }
}

// Replies that differ, or no terminal to ask on: -2 with the line that says why, no output.
TEST_F(VarnixOutputs, KeyAskedForIsRefusedWhenTheRepliesDifferOrNoTerminal) {
    write_file(path("in"), random_bytes(20, 53));
    const std::string other = std::string(32, '1');
    const terminal_run r =
        with_replies({path("in").string(), path("out").string(), "e", "-"}, {key, other});
    EXPECT_EQ(r.status, -2);
    EXPECT_NE(r.shown.find("key must be in hexadecimal notation\r\n"
                           "varnix: the terminal: the two replies differ\r\n"),
              std::string::npos)
        << r.shown;
    EXPECT_FALSE(fs::exists(path("out")));

    const process_result none = shell("\"$@\" in out e - < /dev/null");
    EXPECT_EQ(none.status, exit_status_of(-2));
    EXPECT_EQ(none.out, "key must be in hexadecimal notation\n");
    EXPECT_EQ(none.err, "varnix: standard input: no terminal to ask for the key on\n");
    EXPECT_FALSE(fs::exists(path("out")));
}

// What a run shows on a terminal as its standard error while its output, a FIFO, is read slowly
// (about 3.2 s for 4 MiB: the line needs a second after the first chunk of 1 MiB is written),
// with the environment changed as `settings` say (null: unset).
std::string shown_during_slow_run(
    const fs::path& dir, const std::vector<std::pair<const char*, const char*>>& settings) {
    write_file(dir / "in", random_bytes(4u << 20, 11));
    fs::remove(dir / "fifo");
    if (::mkfifo((dir / "fifo").c_str(), 0600) != 0) return "no FIFO";
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        for (const auto& [name, value] : settings) {
            if (value != nullptr) {
                ::setenv(name, value, 1);
            } else {
                ::unsetenv(name);
            }
        }
        std::vector<std::string> argv = launched({VARNIX_PATH});
        argv.insert(argv.end(), {(dir / "in").string(), (dir / "fifo").string(), "e", key});
        std::vector<char*> pointers = writable_argv(argv);
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    if (pid < 0) return "no pseudo-terminal";
    std::thread drain([&dir] {
        const int fd = ::open((dir / "fifo").c_str(), O_RDONLY);
        if (fd < 0) return;
        static char buf[64 * 1024];
        while (::read(fd, buf, sizeof buf) > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::close(fd);
    });
    std::string seen;
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
    }
    drain.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        seen += "[status " + std::to_string(status) + "]";
    return seen;
}

// A long run on a terminal shows how far it has come and erases the line at the end, leaving
// the terminal as it was; nothing with NO_PROGRESS set, on a dumb terminal or without TERM.
TEST_F(VarnixOutputs, ProgressOnATerminalAndNowhereElse) {
    const std::string shown =
        shown_during_slow_run(dir_, {{"TERM", "xterm"}, {"NO_PROGRESS", nullptr}});
    EXPECT_NE(shown.find("varnix: "), std::string::npos) << shown;
    EXPECT_NE(shown.find("% "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" of 4.0 MiB"), std::string::npos) << shown;
    EXPECT_TRUE(ends_with_the_line_erased(shown)) << "the line is left behind: " << shown;

    struct quiet_case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> settings;
    };
    const quiet_case quiet[] = {
        {"NO_PROGRESS=1", {{"TERM", "xterm"}, {"NO_PROGRESS", "1"}}},
        {"TERM=dumb", {{"TERM", "dumb"}, {"NO_PROGRESS", nullptr}}},
        {"no TERM", {{"TERM", nullptr}, {"NO_PROGRESS", nullptr}}},
    };
    for (const quiet_case& c : quiet) {
        EXPECT_EQ(shown_during_slow_run(dir_, c.settings), "") << c.what;
    }
}

// A regular input that another program truncates or rewrites while varnix reads it leaves an
// output that matches no version of it: -7, as for a failed read. The output here is a FIFO
// read slowly, so the run is held after its first chunk while the input changes.
TEST_F(VarnixOutputs, AnInputChangedDuringTheRunIsAReadFailure) {
    struct change_case {
        const char* what;
        int result;
    };
    const change_case cases[] = {
        {"none", 0}, {"truncated", -7}, {"rewritten", -7}, {"extended", -7}};
    const std::size_t len = std::size_t{1} << 20;
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(path("in"), random_bytes(len, 8));
        fs::remove(path("fifo"));
        ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);

        process_result r;
        std::thread run([&] { r = shell("\"$@\" in fifo e " + key); });
        const int reader = ::open(path("fifo").c_str(), O_RDONLY);
        ASSERT_GE(reader, 0);
        char buf[4096];
        ASSERT_GT(::read(reader, buf, sizeof buf), 0);
        // The tool has read its first chunk and waits to write; now the input changes.
        const std::string what = c.what;
        if (what == "truncated") {
            fs::resize_file(path("in"), len / 2);
        } else if (what == "extended") {
            fs::resize_file(path("in"), len + 100);
        } else if (what == "rewritten") {
            const int fd = ::open(path("in").c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(::pwrite(fd, "x", 1, 10), 1);
            // A later time for certain, whatever the file system's clock granularity.
            const timespec later[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 10, 0}};
            EXPECT_EQ(::futimens(fd, later), 0);
            ::close(fd);
        }
        while (::read(reader, buf, sizeof buf) > 0) {
        }
        ::close(reader);
        run.join();
        EXPECT_EQ(r.status, exit_status_of(c.result));
        EXPECT_EQ(r.out, c.result == 0 ? "" : "Error reading from input file: in\n");
    }
}

}  // namespace
