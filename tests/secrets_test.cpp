// SPDX-License-Identifier: MIT
// Key hygiene of both tools: the key bytes, the key text and both schedules are wiped before the
// tools return, on every way out (seen through the commands' observer seams), and are held
// meanwhile in one locked area left out of core dumps; a running tool writes no core file and
// its memory and environment are closed to other processes of its user; Ostrel's key texts
// leave its command line as others see it (/proc/PID/cmdline) right after the parse, and no
// message either tool prints ever shows the key, except where it repeats the user's own
// mistyped token.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "aes/aes.h"
#include "ostrel/command.h"
#include "ostrel/test_hooks.h"
#include "platform/test_hooks.h"
#include "tests/support/child_launcher.h"
#include "tests/support/command_call.h"
#include "tests/support/posix_child.h"
#include "tests/support/process_runner.h"
#include "tests/support/test_bytes.h"
#include "tests/support/test_folder.h"
#include "tests/support/vm_flags.h"
#include "varnix/command.h"
#include "varnix/test_hooks.h"

extern char** environ;

#ifndef OSTREL_EXE
#error "OSTREL_EXE must name the ostrel executable"
#endif
#ifndef VARNIX_PATH
#error "VARNIX_PATH must name the varnix executable"
#endif

namespace {

namespace fs = std::filesystem;

bool all_zero(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    return std::all_of(b, b + n, [](std::uint8_t x) { return x == 0; });
}

// What an observer saw of the secrets at the moment a command returned.
struct observed {
    int calls = 0;
    bool key_clear = false;
    bool enc_clear = false;
    bool dec_clear = false;
};

observed seen;
std::size_t ostrel_key_length = 0;  // how many bytes of the key text to look at

void watch_varnix(const std::uint8_t* key, std::size_t key_size, const aes::enc_schedule* enc,
                  const aes::dec_schedule* dec) {
    ++seen.calls;
    seen.key_clear = all_zero(key, key_size);
    seen.enc_clear = all_zero(enc, sizeof *enc);
    seen.dec_clear = all_zero(dec, sizeof *dec);
}

void watch_ostrel(const char* key_text, const aes::enc_schedule* enc,
                  const aes::dec_schedule* dec) {
    ++seen.calls;
    seen.key_clear = key_text != nullptr && all_zero(key_text, ostrel_key_length);
    seen.enc_clear = all_zero(enc, sizeof *enc);
    seen.dec_clear = all_zero(dec, sizeof *dec);
}

class Secrets : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = make_test_folder("secrets");
        seen = observed{};
    }
    void TearDown() override {
        varnix_test_hooks.observe_secrets = nullptr;
        ostrel_test_hooks.observe_secrets = nullptr;
        platform::test_hooks.secret_released = nullptr;
        fs::remove_all(dir_);
    }

    std::string path(const char* name) const { return (dir_ / name).string(); }

    // run_varnix in this process; returns the result and what it printed.
    int varnix(std::vector<std::string> args, std::string& printed) {
        args.insert(args.begin(), "varnix");
        return call_capturing(standard_stream::out, run_varnix, args, printed);
    }

    // Ostrel in the test's folder, its output and errors into files there, and none of the
    // variables the argument library reads in its environment.
    process_launch ostrel_launch() const {
        process_launch launch;
        launch.program = OSTREL_EXE;
        launch.work_dir = dir_.string();
        launch.out_path = path("stdout.txt");
        launch.err_path = path("stderr.txt");
        launch.replace_environment = true;
        launch.environment = environment_without({"USAGE_LEVEL", "PROMPT_USER"});
        return launch;
    }

    fs::path dir_;
};

// No zero byte in it, so a key buffer that still holds it is never mistaken for a wiped one.
const std::string varnix_key = "a1b2c3d4e5f6a7b8c9d1e1f2a3b4c5d6a1b2c3d4e5f6a7b8c9d1e1f2a3b4c5d6";

struct varnix_case {
    const char* name;
    std::vector<std::string> args;  // IN, OUT, DIR stand for an input, an output and a folder
    int result;
};

// Every way the command ends once it has a key: the observer runs once, after the wipe, and
// sees the key buffer and both schedules all zero; nothing printed shows the key or a piece of it.
TEST_F(Secrets, VarnixWipesKeyAndSchedulesAndNeverPrintsTheKey) {
    write_file(path("in"), random_bytes(40, 1));
    write_file(path("short"), random_bytes(15, 2));
    fs::create_directories(path("dir"));
    const std::string k128 = varnix_key.substr(0, 32);
    const std::string k192 = varnix_key.substr(0, 48);
    const std::vector<varnix_case> cases = {
        {"encrypt, 256", {"IN", "OUT", "e", varnix_key}, 0},
        {"decrypt, 128", {"IN", "OUT", "d", k128}, 0},
        {"encrypt, 192", {"IN", "OUT", "E", k192}, 0},
        {"bad mode", {"IN", "OUT", "x", varnix_key}, -1},
        {"not hexadecimal", {"IN", "OUT", "e", k128 + "zz" + k128.substr(2)}, -2},
        {"too long", {"IN", "OUT", "e", varnix_key + "0"}, -3},
        {"bad length", {"IN", "OUT", "e", varnix_key.substr(0, 40)}, -4},
        {"missing input", {"MISSING", "OUT", "e", varnix_key}, -5},
        {"output in a missing folder", {"IN", "NOWHERE", "e", varnix_key}, -6},
        {"folder as input", {"DIR", "OUT", "d", varnix_key}, -5},
        {"too short to decrypt", {"SHORT", "OUT", "d", varnix_key}, -7},
        {"full device", {"IN", "/dev/full", "e", varnix_key}, -8},
    };
    varnix_test_hooks.observe_secrets = watch_varnix;
    for (const varnix_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        for (std::string& a : args) {
            if (a == "IN") a = path("in");
            if (a == "OUT") a = path("out");
            if (a == "DIR") a = path("dir");
            if (a == "SHORT") a = path("short");
            if (a == "MISSING") a = path("missing");
            if (a == "NOWHERE") a = path("nowhere/out");
        }
        const std::string key_text = args[3];
        seen = observed{};
        std::string printed;
        EXPECT_EQ(varnix(args, printed), c.result);
        EXPECT_EQ(seen.calls, 1);
        EXPECT_TRUE(seen.key_clear);
        EXPECT_TRUE(seen.enc_clear);
        EXPECT_TRUE(seen.dec_clear);
        for (std::size_t at = 0; at + 8 <= key_text.size(); ++at) {
            EXPECT_EQ(printed.find(key_text.substr(at, 8)), std::string::npos)
                << "the message shows part of the key: " << printed;
        }
    }
}

// After the parse, every return wipes the key text where it came from and both schedules:
// after a transform in either direction and after each failure that comes before one.
TEST_F(Secrets, OstrelWipesKeyTextAndSchedulesOnEveryReturn) {
    write_file(path("f"), random_bytes(5 * 16, 2));
    write_file(path("empty"), {});
    write_file(path("short"), random_bytes(9, 3));
    struct ostrel_case {
        const char* name;
        std::vector<std::string> before_key;
        const char* file;
        int status;
    };
    const ostrel_case cases[] = {
        {"encrypted", {"-e", "-k"}, "f", 0},     {"decrypted", {"-k"}, "f", 0},
        {"missing file", {"-k"}, "missing", 1},  {"empty file", {"-e", "-k"}, "empty", 2},
        {"too short", {"-e", "-k"}, "short", 5},
    };
    const std::string key = "ostrel observed secret";
    ostrel_key_length = key.size();
    ostrel_test_hooks.observe_secrets = watch_ostrel;
    for (const ostrel_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> storage{"ostrel"};
        storage.insert(storage.end(), c.before_key.begin(), c.before_key.end());
        storage.push_back(key);
        storage.push_back(path(c.file));
        seen = observed{};
        std::string err;
        EXPECT_EQ(call_capturing(standard_stream::err, run_ostrel, storage, err), c.status);
        EXPECT_EQ(seen.calls, 1);
        EXPECT_TRUE(seen.key_clear);
        EXPECT_TRUE(seen.enc_clear);
        EXPECT_TRUE(seen.dec_clear);
    }
}

// What one run showed of where it holds its secrets: both schedules and the key buffer (varnix)
// or the parser's copy of the key text (ostrel) as the observer saw them, their mappings' VmFlags
// at that moment, and the areas of secret memory given back.
struct holding {
    std::vector<const void*> secrets;
    std::vector<std::string> flags;
    std::vector<std::pair<const void*, std::size_t>> released;
};
holding seen_holding;

void note_held(std::initializer_list<const void*> secrets) {
    for (const void* p : secrets) {
        seen_holding.secrets.push_back(p);
        seen_holding.flags.push_back(vm_flags_of(p));
    }
}
void note_varnix_holding(const std::uint8_t* key, std::size_t, const aes::enc_schedule* enc,
                         const aes::dec_schedule* dec) {
    note_held({enc, dec, key});
}
void note_ostrel_holding(const char* key_text, const aes::enc_schedule* enc,
                         const aes::dec_schedule* dec) {
    note_held({enc, dec, key_text});
}
void note_release(const void* p, std::size_t size) {
    seen_holding.released.emplace_back(p, size);
}

// Each run, of either tool, on success as on a failure, holds its key bytes and both schedules
// in one area of secret memory, which is left out of core dumps, locked whenever this process
// may lock memory at all, and given back when the run ends; the argument library's copy of
// Ostrel's key text lives in secret memory too.
TEST_F(Secrets, BothToolsHoldKeyAndSchedulesInOneLockedAreaLeftOutOfDumps) {
    write_file(path("in"), random_bytes(40, 8));
    write_file(path("f"), random_bytes(48, 9));
    struct holding_case {
        const char* name;
        int (*command)(int, char**);
        std::vector<std::string> args;  // IN, OUT, F, KEY and MISSING stand for files
        int result;
        std::size_t areas;  // given back by the run
    };
    const holding_case cases[] = {
        {"varnix, encrypted", run_varnix, {"IN", "OUT", "e", varnix_key}, 0, 1},
        {"varnix, missing input", run_varnix, {"MISSING", "OUT", "d", varnix_key}, -5, 1},
        // The key file is read into the same area, and no other is made for it.
        {"varnix, key from a file", run_varnix, {"IN", "OUT", "e", "@KEY"}, 0, 1},
        // Ostrel: the key text's copy, its bytes on the way into the area, and the area.
        {"ostrel, encrypted", run_ostrel, {"-e", "-k", "held key", "F"}, 0, 3},
        {"ostrel, missing file", run_ostrel, {"-k", "held key", "MISSING"}, 1, 3},
    };
    write_file(path("key"), bytes(varnix_key.begin(), varnix_key.end()));
    fs::permissions(path("key"), fs::perms::owner_read | fs::perms::owner_write);
    const bool may_lock = may_lock_a_page();
    varnix_test_hooks.observe_secrets = note_varnix_holding;
    ostrel_test_hooks.observe_secrets = note_ostrel_holding;
    platform::test_hooks.secret_released = note_release;
    for (const holding_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> storage{"tool"};
        for (std::string a : c.args) {
            if (a == "IN") a = path("in");
            if (a == "OUT") a = path("out");
            if (a == "F") a = path("f");
            if (a == "MISSING") a = path("missing");
            if (a == "@KEY") a = "@" + path("key");
            storage.push_back(a);
        }
        seen_holding = holding{};
        std::string printed;
        EXPECT_EQ(call_capturing(standard_stream::err, c.command, storage, printed), c.result);
        EXPECT_EQ(seen_holding.released.size(), c.areas);
        ASSERT_EQ(seen_holding.secrets.size(), 3u);
        // Which area given back holds the secret; -1: none.
        const auto area_of = [](const void* p) {
            const auto at = reinterpret_cast<std::uintptr_t>(p);
            for (std::size_t i = 0; i < seen_holding.released.size(); ++i) {
                const auto start = reinterpret_cast<std::uintptr_t>(seen_holding.released[i].first);
                if (at >= start && at < start + seen_holding.released[i].second) {
                    return static_cast<int>(i);
                }
            }
            return -1;
        };
        const int schedules_area = area_of(seen_holding.secrets[0]);
        EXPECT_NE(schedules_area, -1);
        EXPECT_EQ(area_of(seen_holding.secrets[1]), schedules_area);
        if (c.command == run_varnix) {
            EXPECT_EQ(area_of(seen_holding.secrets[2]), schedules_area);
        } else {
            EXPECT_NE(area_of(seen_holding.secrets[2]), -1) << "the key text's copy";
        }
        for (std::size_t i = 0; i < seen_holding.secrets.size(); ++i) {
            SCOPED_TRACE(i);
            if (seen_holding.flags[i].empty()) continue;  // no VmFlags here
            // qemu-user answers madvise(MADV_DONTDUMP) without passing it on to the host.
            if (!children_run_under_emulator()) {
                EXPECT_NE(seen_holding.flags[i].find(" dd "), std::string::npos)
                    << seen_holding.flags[i];
            }
            if (may_lock) {
                EXPECT_NE(seen_holding.flags[i].find(" lo "), std::string::npos)
                    << seen_holding.flags[i];
            }
        }
    }
}

// Standard input and standard error on a pseudo-terminal for the lifetime of the object, so the
// argument library prompts in this very process.
class prompt_terminal {
  public:
    prompt_terminal() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        if (slave_ < 0) return;
        saved_in_ = ::dup(0);
        saved_err_ = ::dup(2);
        ready_ =
            saved_in_ >= 0 && saved_err_ >= 0 && ::dup2(slave_, 0) == 0 && ::dup2(slave_, 2) == 2;
    }
    ~prompt_terminal() {
        if (saved_in_ >= 0) ::dup2(saved_in_, 0);
        if (saved_err_ >= 0) ::dup2(saved_err_, 2);
        for (const int fd : {saved_in_, saved_err_, slave_, master_}) {
            if (fd >= 0) ::close(fd);
        }
    }
    prompt_terminal(const prompt_terminal&) = delete;
    prompt_terminal& operator=(const prompt_terminal&) = delete;

    [[nodiscard]] bool ready() const { return ready_; }
    void type(const std::string& text) const {
        EXPECT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Whatever the terminal has shown so far.
    std::string shown() const {
        std::string out;
        struct pollfd pfd {
            master_, POLLIN, 0
        };
        char buf[256];
        while (::poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN)) {
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    int saved_in_ = -1;
    int saved_err_ = -1;
    bool ready_ = false;
};

// A key typed at the prompt lives in a copy the library made; that copy is wiped too.
TEST_F(Secrets, OstrelWipesAPromptedKeysCopy) {
    const bytes plain = random_bytes(4 * 16, 4);
    write_file(path("f"), plain);
    const std::string key = "typed at the prompt";
    ostrel_key_length = key.size();
    ostrel_test_hooks.observe_secrets = watch_ostrel;
    ::setenv("PROMPT_USER", "1", 1);
    int status = -1;
    {
        prompt_terminal terminal;
        ASSERT_TRUE(terminal.ready());
        // Typed ahead: the lines wait in the terminal until the prompts read them; encrypting,
        // the key is asked for twice.
        terminal.type(key + "\n" + key + "\n");
        std::vector<std::string> storage{"ostrel", "-e", path("f")};
        std::vector<char*> argv = writable_argv(storage);
        status = run_ostrel(static_cast<int>(storage.size()), argv.data());
        (void)terminal.shown();
    }
    ::unsetenv("PROMPT_USER");
    EXPECT_EQ(status, 0);
    EXPECT_NE(read_file(path("f")), plain) << "the prompted key was not used";
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(seen.key_clear);
    EXPECT_TRUE(seen.enc_clear);
    EXPECT_TRUE(seen.dec_clear);
}

struct message_case {
    const char* name;
    std::vector<std::string> args;  // KEY stands for the key text, F for a file
    int status;
};

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// Messages of the parser and of the command, the usage on either stream and the help text never
// carry a key that was given, whatever else went wrong.
TEST_F(Secrets, OstrelMessagesNeverShowTheKey) {
    write_file(path("f"), random_bytes(4 * 16, 5));
    write_file(path("empty"), {});
    write_file(path("short"), random_bytes(7, 6));
    const std::string key = "KeyTextNobodyMaySee";
    const std::vector<message_case> cases = {
        {"transformed", {"-e", "-k", "KEY", "F"}, 0},
        {"unknown option after the key", {"-k", "KEY", "-x", "F"}, 2},
        {"unknown keyword after the key", {"--key=KEY", "--nothing", "F"}, 2},
        {"no file", {"-k", "KEY"}, 2},
        {"help after the key", {"-kKEY", "-H"}, 1},
        {"help in words after the key", {"--key", "KEY", "--help"}, 1},
        {"bad switch word", {"--key:KEY", "--encrypt=maybe", "F"}, 2},
        {"abbreviation and end of options", {"-k", "KEY", "--e", "--", "F"}, 0},
        {"version note", {"-k", "KEY", "-v", "F"}, 2},
        {"missing file", {"-k", "KEY", "missing"}, 1},
        {"empty file", {"-k", "KEY", "empty"}, 2},
        {"short file", {"-k", "KEY", "short"}, 5},
    };
    for (const message_case& c : cases) {
        SCOPED_TRACE(c.name);
        process_launch launch = ostrel_launch();
        for (std::string a : c.args) {
            const std::size_t at = a.find("KEY");
            if (at != std::string::npos) a.replace(at, 3, key);
            if (a == "F") a = "f";
            launch.args.push_back(a);
        }
        const process_result r = run_process(launch);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out.find(key), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(key), std::string::npos) << r.err;
    }
}

// A mistyped keyword is repeated only up to its separator, and no further than a beginning of
// the key's keyword: the text after it is meant for the key, whether a retry as option
// characters could take it (--kye=) or not (--yek=), and neither the message nor the usage after
// it shows that text.
TEST_F(Secrets, OstrelNeverRepeatsTheTextAfterAMistypedKeyword) {
    write_file(path("f"), random_bytes(4 * 16, 7));
    const std::string key = "KeyTextNobodyMaySee";
    struct typo {
        std::string word;
        std::string shown;
    };
    for (const typo& t :
         {typo{"--yek", "--yek"}, typo{"--kye", "--k..."}, typo{"--keys", "--key..."}}) {
        for (const char separator : {'=', ':'}) {
            const std::string& word = t.word;
            SCOPED_TRACE(word + separator);
            process_launch launch = ostrel_launch();
            launch.args = {word + separator + key, "f"};
            const process_result r = run_process(launch);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            const std::string line =
                "ostrel: unknown option \"" + t.shown + "\"; did you mean --key?\n";
            EXPECT_EQ(r.err.rfind(line, 0), 0u) << r.err;
            EXPECT_EQ(count_of(r.err, key), 0u) << r.err;
        }
    }
}

// --- The key text as other users of the machine see it: /proc/PID/cmdline of a running Ostrel ---

// The arguments of a running process as ps reads them, each ended by a zero byte; empty once it
// has gone.
std::string raw_arguments(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What raw_arguments gives for `args` when the arguments at `blanked` are overwritten with zero
// bytes.
std::string with_blanked(const std::vector<std::string>& args,
                         const std::vector<std::size_t>& blanked) {
    std::string all;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool blank = std::find(blanked.begin(), blanked.end(), i) != blanked.end();
        all += blank ? std::string(args[i].size(), '\0') : args[i];
        all += '\0';
    }
    return all;
}

// The arguments of a running process as ps shows them; empty once it has gone.
std::vector<std::string> shown_arguments(pid_t pid) {
    const std::string all = raw_arguments(pid);
    std::vector<std::string> args;
    std::string::size_type start = 0;
    while (start < all.size()) {
        const std::string::size_type end = all.find('\0', start);
        args.push_back(
            all.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return args;
}

// Whether the process sleeps inside write(2), as a writer to a full pipe does. The tools are not
// dumpable, so only root reads their /proc/PID/syscall; for any other user the sleep alone has to
// do, which is as good here: before its first message the tool never sleeps.
bool blocked_in_write(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::string::size_type name_end = line.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= line.size()) return false;
    if (line[name_end + 2] != 'S') return false;
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    if (!(syscall >> number)) return true;  // not ours to read, or no such file
    return number == SYS_write;
}

std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& a : args) text += "[" + a + "]";
    return text;
}

// A pipe whose buffer is full: a program that writes its first message to it waits there, so
// its state after the parse can be looked at from outside for as long as the test likes.
class full_pipe {
  public:
    full_pipe() {
        if (::pipe(fds_) != 0) return;
        const int flags = ::fcntl(fds_[1], F_GETFL);
        ::fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
        const std::string filler(4096, 'x');
        while (::write(fds_[1], filler.data(), filler.size()) > 0) {
        }
        // Partly full pages take smaller writes still; fill to the last byte.
        while (::write(fds_[1], "x", 1) > 0) {
        }
        // Blocking again: the writer inherits the same open file and must wait, not fail.
        ::fcntl(fds_[1], F_SETFL, flags);
        ready_ = true;
    }
    ~full_pipe() {
        for (const int fd : fds_) {
            if (fd >= 0) ::close(fd);
        }
    }
    full_pipe(const full_pipe&) = delete;
    full_pipe& operator=(const full_pipe&) = delete;

    [[nodiscard]] bool ready() const { return ready_; }
    [[nodiscard]] int write_end() const { return fds_[1]; }
    void close_write_end() {
        ::close(fds_[1]);
        fds_[1] = -1;
    }
    // Everything that was and will be written, the filler left out, up to the end of the data.
    std::string drain() {
        std::string text;
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(fds_[0], buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        const std::string::size_type end_of_filler = text.find_first_not_of('x');
        return end_of_filler == std::string::npos ? "" : text.substr(end_of_filler);
    }

  private:
    int fds_[2] = {-1, -1};
    bool ready_ = false;
};

struct shown_case {
    const char* name;
    std::vector<std::string> args;  // FIRST and SECOND stand for two key texts
    int status;
    std::vector<std::size_t> blanked;  // if given, just these arguments (0: the program) are blank
};

// The key is formed and its text overwritten straight after the parse, before the file is
// opened, so a run that is held at its first message (a failed open, an empty file) no longer
// shows a key, neither the one it uses nor one that a later -k replaced. The file name, which
// stays, shows that the arguments are read at all. Every token after the file name is refused
// and blanked as well, since it may be a key typed in the wrong place; the parser's message then
// holds the run.
TEST_F(Secrets, OstrelKeyTextsAreGoneFromTheCommandLineRightAfterTheParse) {
    if (children_run_under_emulator()) {
        GTEST_SKIP() << "the tool runs under an emulator, whose own command line it cannot change";
    }
    write_file(path("empty"), {});
    const std::string first = "FirstKeyNobodyMaySee";
    const std::string second = "SecondKeyNobodyMaySee";
    const std::vector<shown_case> cases = {
        {"missing file", {"-e", "-k", "FIRST", "missing"}, 1, {}},
        {"empty file", {"-kFIRST", "empty"}, 2, {}},
        {"replaced, separate", {"-k", "FIRST", "-k", "SECOND", "missing"}, 1, {}},
        {"replaced, joined", {"-kFIRST", "-e", "-kSECOND", "missing"}, 1, {}},
        {"replaced, keywords", {"--key=FIRST", "--key=SECOND", "empty"}, 2, {}},
        {"names after the file", {"-k", "FIRST", "a", "SECOND", "-e", "b"}, 2, {2, 4, 5, 6}},
        {"key after the file", {"-e", "a", "-k", "FIRST"}, 2, {3, 4}},
    };
    for (const shown_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> storage{OSTREL_EXE};
        for (std::string a : c.args) {
            for (const auto& [from, to] :
                 {std::pair{"FIRST", first}, std::pair{"SECOND", second}}) {
                const std::size_t at = a.find(from);
                if (at != std::string::npos) a.replace(at, std::string(from).size(), to);
            }
            storage.push_back(a);
        }
        const std::string file = storage.back();
        full_pipe errors;
        ASSERT_TRUE(errors.ready());
        std::vector<char*> argv = writable_argv(storage);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, errors.write_end(), 2);
        posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, OSTREL_EXE, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(spawned, 0);
        errors.close_write_end();

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!blocked_in_write(pid) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const bool held = blocked_in_write(pid);
        const std::vector<std::string> shown = shown_arguments(pid);
        const std::string raw = raw_arguments(pid);
        // Read before the pipe is drained, while the process waits at its message.
        const std::string message = errors.drain();
        int wait_status = 0;
        ASSERT_EQ(::waitpid(pid, &wait_status, 0), pid);
        ASSERT_TRUE(held) << "the run was never held at its message";
        ASSERT_FALSE(shown.empty());
        if (shown.front() != OSTREL_EXE) {
            GTEST_SKIP() << "the tool runs under an emulator, whose own command line it cannot "
                            "change: "
                         << joined(shown);
        }
        EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == c.status) << message;
        if (c.blanked.empty()) {
            EXPECT_EQ(shown.back(), file) << joined(shown);
        } else {
            EXPECT_TRUE(raw == with_blanked(storage, c.blanked)) << joined(shown);
        }
        const std::string text = joined(shown);
        EXPECT_EQ(text.find(first), std::string::npos) << text;
        EXPECT_EQ(text.find(second), std::string::npos) << text;
    }
}

// A key leaves the command line the moment the parser takes it, the one that a later -k replaces
// and the later one alike: here the parse still waits at the prompt for the missing file name,
// and neither shows.
TEST_F(Secrets, OstrelKeyTextsAreGoneWhileThePromptWaits) {
    if (children_run_under_emulator()) {
        GTEST_SKIP() << "the tool runs under an emulator, whose own command line it cannot change";
    }
    const std::string first = "FirstKeyNobodyMaySee";
    const std::string second = "SecondKeyNobodyMaySee";
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string terminal = ::ptsname(master);

    std::vector<std::string> storage{OSTREL_EXE, "-k", first, "-k", second};
    std::vector<char*> argv = writable_argv(storage);
    std::vector<std::string> env_text = environment_without({"USAGE_LEVEL", "PROMPT_USER"});
    env_text.push_back("PROMPT_USER=1");
    env_text.push_back("USAGE_LEVEL=0");
    std::vector<char*> envp = writable_argv(env_text);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, terminal.c_str(), O_RDWR | O_NOCTTY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, terminal.c_str(), O_RDWR | O_NOCTTY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, OSTREL_EXE, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);

    std::string shown_on_terminal;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (shown_on_terminal.find("Enter input-file: ") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        struct pollfd pfd {
            master, POLLIN, 0
        };
        if (::poll(&pfd, 1, 50) <= 0) continue;
        char buffer[256];
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got > 0) shown_on_terminal.append(buffer, static_cast<std::size_t>(got));
    }
    const std::vector<std::string> shown = shown_arguments(pid);
    const std::string raw = raw_arguments(pid);
    const std::string answer = "missing\n";
    EXPECT_EQ(::write(master, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    int wait_status = 0;
    ASSERT_EQ(::waitpid(pid, &wait_status, 0), pid);
    ::close(master);
    ASSERT_NE(shown_on_terminal.find("Enter input-file: "), std::string::npos) << shown_on_terminal;
    ASSERT_FALSE(shown.empty());
    if (shown.front() != OSTREL_EXE) {
        GTEST_SKIP() << "the tool runs under an emulator, whose own command line it cannot change";
    }
    EXPECT_TRUE(raw == with_blanked(storage, {2, 4})) << joined(shown);
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 1) << wait_status;
}

// --- A running tool as other processes of its user see it: no memory, no environment, no core ---

constexpr uid_t nobody = 65534;
constexpr const char* setpriv_path = "/usr/bin/setpriv";

// The first item of a process's command line; empty once it has gone.
std::string program_of(pid_t pid) {
    const std::vector<std::string> args = shown_arguments(pid);
    return args.empty() ? std::string() : args.front();
}

// Whether the process sleeps, in its own program by now (setpriv has made way for it).
bool sleeps_in_its_program(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::string::size_type name_end = line.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= line.size()) return false;
    const std::string program = program_of(pid);
    return line[name_end + 2] == 'S' && !program.empty() && program != setpriv_path;
}

// The tools and a plain program run by an unprivileged user: nobody when we are root (root may
// read any process), else ourselves; each held where it waits, so it can be looked at.
class OutOfReach : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = make_test_folder("out_of_reach");
        // nobody starts its copies of the tools, opens the FIFO and writes core files here.
        fs::permissions(dir_, fs::perms::all);
        mark_ = "OUT_OF_REACH_MARK=" + std::to_string(::getpid());
    }
    void TearDown() override {
        for (const pid_t pid : started_) kill_child(pid);
        fs::remove_all(dir_);
    }

    static bool drops_to_nobody() { return ::geteuid() == 0; }

    // A copy of the tool in the test's folder: nobody may not reach the build folder.
    std::string copy_of(const char* tool) {
        const fs::path copy = dir_ / fs::path(tool).filename();
        if (!fs::exists(copy)) {
            fs::copy_file(tool, copy);
            fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
        }
        return copy.string();
    }

    // Starts `argv` (the program first, behind the launcher if it is one of ours) in the test's
    // folder as the unprivileged user, with standard error on `err_fd` (-1: the null device),
    // standard input on `in_fd` (likewise) and the mark and `extra_env` in its environment; 0
    // when it was not started. Waits until it sleeps in its own program.
    pid_t start(const std::vector<std::string>& argv, int err_fd = -1, int in_fd = -1,
                const char* extra_env = nullptr) {
        std::vector<std::string> storage;
        if (drops_to_nobody()) {
            storage = {setpriv_path, "--reuid=" + std::to_string(nobody),
                       "--regid=" + std::to_string(nobody), "--clear-groups"};
        }
        storage.insert(storage.end(), argv.begin(), argv.end());
        std::vector<char*> pointers = writable_argv(storage);
        std::vector<std::string> env_text = environment_without({"USAGE_LEVEL", "PROMPT_USER"});
        env_text.push_back(mark_);
        if (extra_env != nullptr) env_text.push_back(extra_env);
        std::vector<char*> envp = writable_argv(env_text);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (in_fd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (err_fd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
        } else {
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        }
        posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
        pid_t pid = 0;
        const int spawned =
            posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0);
        if (spawned != 0) return 0;
        started_.push_back(pid);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!sleeps_in_its_program(pid) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(sleeps_in_its_program(pid)) << "never held: " << joined(shown_arguments(pid));
        return pid;
    }

    // Ends a child that start() gave, with `sig`; its wait status.
    int end_with(pid_t pid, int sig) {
        ::kill(pid, sig);
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        started_.erase(std::remove(started_.begin(), started_.end(), pid), started_.end());
        return status;
    }

    // Opens /proc/PID/<file> for reading from another process of the unprivileged user: 0 when
    // the open succeeds, with what it reads in `contents`, else the open's errno.
    static int open_as_user(pid_t pid, const char* file, std::string* contents = nullptr) {
        const std::string name = "/proc/" + std::to_string(pid) + "/" + file;
        int fds[2];
        if (::pipe(fds) != 0) return -1;
        const pid_t reader = ::fork();
        if (reader == 0) {
            ::close(fds[0]);
            if (drops_to_nobody() &&
                (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) {
                ::_exit(255);
            }
            const int fd = ::open(name.c_str(), O_RDONLY);
            if (fd < 0) ::_exit(errno);
            char buffer[4096];
            ssize_t got = 0;
            while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
                if (::write(fds[1], buffer, static_cast<std::size_t>(got)) != got) break;
            }
            ::_exit(0);
        }
        ::close(fds[1]);
        std::string text;
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fds[0]);
        int status = 0;
        if (reader < 0 || ::waitpid(reader, &status, 0) != reader || !WIFEXITED(status)) return -1;
        if (contents != nullptr) *contents = text;
        return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
    }

    // Each tool held while it holds its key: varnix at its FIFO input, waiting for a writer;
    // ostrel at the message for a missing file, on a full pipe, or (`at_prompt`) while it asks
    // for the missing file name on a terminal, its key already taken by the argument library.
    struct tool_case {
        const char* name;
        std::vector<std::string> argv;
        const char* file;  // the file name its command line shows
        bool on_full_pipe;
    };
    std::vector<tool_case> tool_cases(bool at_prompt) {
        const fs::path fifo = dir_ / "fifo";
        if (!fs::exists(fifo)) {
            EXPECT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
            ::chmod(fifo.c_str(), 0666);
        }
        tool_case ostrel{"ostrel, at its message",
                         launched({copy_of(OSTREL_EXE), "-e", "-k", "OutOfReachKey", "missing"}),
                         "missing", true};
        if (at_prompt) {
            ostrel = {"ostrel, at its prompt",
                      launched({copy_of(OSTREL_EXE), "-e", "-k", "OutOfReachKey"}), "-e", false};
        }
        return {
            {"varnix", launched({copy_of(VARNIX_PATH), "fifo", "out", "e", varnix_key}), "fifo",
             false},
            ostrel,
        };
    }

    // Starts a tool case: on a full pipe, or at a prompt on the terminal whose slave is
    // `terminal`, or else with standard error on the null device.
    pid_t start_case(const tool_case& c, full_pipe& errors, int terminal) {
        if (c.on_full_pipe) return start(c.argv, errors.write_end());
        if (terminal >= 0) return start(c.argv, terminal, terminal, "PROMPT_USER=1");
        return start(c.argv);
    }

    fs::path dir_;
    std::string mark_;
    std::vector<pid_t> started_;
};

// An ordinary process of the same user opens to the reader, environment and all; a tool that
// holds its key does not: neither its memory nor its environment opens (EACCES), though its
// command line is there to see.
TEST_F(OutOfReach, AnotherProcessOfTheUserCannotReadTheToolsMemoryOrEnvironment) {
    if (drops_to_nobody() && ::access(setpriv_path, X_OK) != 0) {
        GTEST_SKIP() << "running as root without setpriv: another user cannot be had";
    }
    const pid_t plain = start({"/bin/sleep", "60"});
    ASSERT_NE(plain, 0);
    std::string environment;
    ASSERT_EQ(open_as_user(plain, "environ", &environment), 0) << "the reader cannot work at all";
    EXPECT_NE(environment.find(mark_), std::string::npos);
    if (open_as_user(plain, "mem") != 0) {
        GTEST_SKIP() << "not even an ordinary process's memory opens to its user here (Yama?)";
    }
    (void)end_with(plain, SIGKILL);

    for (const tool_case& c : tool_cases(false)) {
        SCOPED_TRACE(c.name);
        full_pipe errors;
        ASSERT_TRUE(errors.ready());
        const pid_t pid = start_case(c, errors, -1);
        ASSERT_NE(pid, 0);
        const std::string args = joined(shown_arguments(pid));
        EXPECT_NE(args.find(std::string("[") + c.file + "]"), std::string::npos) << args;
        EXPECT_EQ(open_as_user(pid, "mem"), EACCES);
        EXPECT_EQ(open_as_user(pid, "environ"), EACCES);
        (void)end_with(pid, SIGKILL);
    }
}

// Where the system writes core files into the dumping process's folder, a signal that dumps
// core leaves one behind for an ordinary process of the user, and none for either tool.
TEST_F(OutOfReach, ASignalThatDumpsCoreLeavesNoCoreFile) {
    if (drops_to_nobody() && ::access(setpriv_path, X_OK) != 0) {
        GTEST_SKIP() << "running as root without setpriv: another user cannot be had";
    }
    if (children_run_under_emulator()) {
        GTEST_SKIP() << "a user-mode emulator writes the core file of the program it runs itself, "
                        "whatever the host's setting";
    }
    std::string pattern;
    std::getline(std::ifstream("/proc/sys/kernel/core_pattern"), pattern);
    if (pattern.empty() || pattern[0] == '|') {
        GTEST_SKIP() << "core_pattern hands cores to a program, which writes no file here: "
                     << pattern;
    }
    const std::string prefix = pattern.substr(0, pattern.find('%'));
    if (prefix.empty() || pattern.find('/') != std::string::npos) {
        GTEST_SKIP() << "core_pattern writes core files elsewhere than into the process's folder, "
                        "which this test does not search: "
                     << pattern;
    }
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &saved), 0);
    if (saved.rlim_max == 0) GTEST_SKIP() << "core files are limited to 0 bytes (ulimit -Hc)";
    struct rlimit full = saved;
    full.rlim_cur = saved.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &full), 0);
    const auto core_files = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) {
            const std::string name = e.path().filename().string();
            if (name.rfind(prefix, 0) == 0) names.push_back(name);
        }
        return names;
    };

    const pid_t plain = start({"/bin/sleep", "60"});
    const int plain_status = plain != 0 ? end_with(plain, SIGABRT) : 0;
    const bool dumps = WIFSIGNALED(plain_status) && WCOREDUMP(plain_status);
    const std::vector<std::string> plain_cores = core_files();
    for (const std::string& name : plain_cores) fs::remove(dir_ / name);
    if (!dumps || plain_cores.empty()) {
        ::setrlimit(RLIMIT_CORE, &saved);
        GTEST_SKIP() << "no core file even for an ordinary process of the user ("
                     << (dumps ? "dumped elsewhere" : "not dumped") << ")";
    }

    // A terminal for ostrel's prompt; the test's own end stays open, so the prompt waits.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    for (const tool_case& c : tool_cases(true)) {
        SCOPED_TRACE(c.name);
        full_pipe errors;
        ASSERT_TRUE(errors.ready());
        const pid_t pid = start_case(c, errors, terminal);
        ASSERT_NE(pid, 0);
        // A signal sent from outside ends varnix's run cleanly, the tool raising it once more
        // with its default action, which dumps core; at the prompt it has that action still.
        const int status = end_with(pid, SIGABRT);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
        EXPECT_FALSE(WCOREDUMP(status));
        EXPECT_TRUE(core_files().empty()) << core_files().front();
    }
    ::close(terminal);
    ::close(master);
    ::setrlimit(RLIMIT_CORE, &saved);
}

}  // namespace
