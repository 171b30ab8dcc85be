// SPDX-License-Identifier: MIT
// Where varnix's bytes and messages go, run as a process from a shell: standard output as the
// output (appended, piped, redirected; messages then on standard error), the permissions of a new
// output, names that could drive a terminal, and an input that another program changes during
// the run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
    EXPECT_EQ(r.err, "The input file: missing could not be opened\n");
    EXPECT_TRUE(read_file(path("out")).empty());

    const bytes original = random_bytes(300, 5);
    write_file(path("f"), original);
    r = shell("\"$@\" f /dev/stdout d " + key + " >> f");
    EXPECT_EQ(r.status, exit_status_of(-6));
    EXPECT_EQ(r.err, "The output file: /dev/stdout could not be opened\n");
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
        // The terminal turns each line feed of the message into CR LF.
        EXPECT_EQ(on_terminal({missing, path("out").string(), "e", key}),
                  "The input file: " + shown_dir + "/" + c.shown + " could not be opened\r\n");
        const process_result r = shell("\"$@\" '" + missing + "' out e " + key);
        EXPECT_EQ(r.out, "The input file: " + missing + " could not be opened\n");
    }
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
    const std::string erase = "\r" + std::string(79, ' ') + "\r";
    const std::string shown =
        shown_during_slow_run(dir_, {{"TERM", "xterm"}, {"NO_PROGRESS", nullptr}});
    EXPECT_NE(shown.find("varnix: "), std::string::npos) << shown;
    EXPECT_NE(shown.find("% "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" of 4.0 MiB"), std::string::npos) << shown;
    ASSERT_GE(shown.size(), erase.size());
    EXPECT_EQ(shown.substr(shown.size() - erase.size()), erase) << "the line is left behind";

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
