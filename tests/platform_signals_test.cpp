// SPDX-License-Identifier: MIT
// The termination signals, each case in a forked child whose wait status tells the result: the
// note of the first signal, the clean-up hook run once, ignored signals kept ignored, later
// signals held, the end "with the signal" that the parent sees, and the guards that take part in
// a handler: the terminal put back first and the guarded output removed before the clean-up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/output_guard.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "tests/support/sanitizer_build.h"
#include "tests/support/test_folder.h"

namespace {

// Runs `body` in a child and returns its wait status. The body ends the child itself or
// returns an exit code.
int in_child(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const struct rlimit no_core {};  // SIGQUIT's default would leave a core file
        setrlimit(RLIMIT_CORE, &no_core);
        _exit(body());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

bool killed_by(int status, int sig) {
    return WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

bool exited_with(int status, int code) {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

int cleanup_pipe = -1;

extern "C" void write_signal_to_pipe(int sig) {
    const char c = static_cast<char>(sig);
    (void)!write(cleanup_pipe, &c, 1);
}

struct signal_case {
    int sig;
    unsigned bit;
};

// Every signal whose default ends the process; those of the fault group sent with kill, as
// another process would.
constexpr unsigned other = platform::HANDLE_OTHER_SIGNALS;
constexpr signal_case all_cases[] = {
    {SIGINT, platform::HANDLE_SIGINT},
    {SIGTERM, platform::HANDLE_SIGTERM},
    {SIGHUP, platform::HANDLE_SIGHUP},
    {SIGQUIT, platform::HANDLE_SIGQUIT},
    {SIGUSR1, other},
    {SIGUSR2, other},
    {SIGALRM, other},
    {SIGPIPE, other},
    {SIGXCPU, other},
    {SIGVTALRM, other},
    {SIGPROF, other},
#ifdef SIGPWR
    {SIGPWR, other},
#endif
#ifdef SIGSTKFLT
    {SIGSTKFLT, other},
#endif
    {SIGABRT, other},
    {SIGSEGV, other},
    {SIGBUS, other},
    {SIGILL, other},
    {SIGFPE, other},
    {SIGTRAP, other},
    {SIGSYS, other},
};

// Each handled signal is noted, runs the hook, and the end makes the parent see that signal.
TEST(Signals, NotedThenTheProcessEndsWithIt) {
    for (const signal_case& c : all_cases) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const int status = in_child([&] {
            close(fds[0]);
            cleanup_pipe = fds[1];
            if (!platform::install_signal_handlers(c.bit, write_signal_to_pipe)) return 10;
            if (platform::stop_requested() || platform::received_signal() != 0) return 11;
            kill(getpid(), c.sig);
            if (!platform::stop_requested()) return 12;
            if (platform::received_signal() != c.sig) return 13;
            platform::end_with_signal(platform::received_signal());
        });
        close(fds[1]);
        char seen[4] = {};
        const ssize_t got = read(fds[0], seen, sizeof seen);
        close(fds[0]);
        EXPECT_TRUE(killed_by(status, c.sig)) << c.sig << " status " << status;
        ASSERT_EQ(got, 1) << c.sig;
        EXPECT_EQ(seen[0], c.sig);
    }
}

// The sanitizers take a real fault themselves and end the process with their report.
constexpr bool sanitized = under_address_sanitizer || under_thread_sanitizer;

volatile int zero = 0;
volatile int seven = 7;
int* volatile nowhere = nullptr;

// A real fault is no request to stop: it goes to the handler from before the run took the
// signal (here the default action, or a sanitizer's), which reports it as the fault it is; the
// same signal raised by the process itself (tgkill) is a request like any other.
TEST(Signals, ARealFaultIsReportedAsOneAndARaisedOneIsNoted) {
    struct fault_case {
        int sig;
        void (*fault)();
    };
    const fault_case faults[] = {
        {SIGSEGV, [] { *nowhere = 1; }},
#if !defined(__aarch64__) && !defined(__arm__)
        // Arm divides by zero without a trap, giving 0.
        {SIGFPE, [] { zero = seven / zero; }},
#endif
    };
    for (const fault_case& c : faults) {
        const int status = in_child([&] {
            if (!platform::install_signal_handlers(platform::HANDLE_ALL_SIGNALS, nullptr))
                return 10;
            c.fault();
            return 11;
        });
        if (sanitized) {
            // Its report ends the process: an exit, or SIGABRT under abort_on_error.
            EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0 &&
                                                WEXITSTATUS(status) != 11))
                << c.sig << " status " << status;
        } else {
            EXPECT_TRUE(killed_by(status, c.sig)) << c.sig << " status " << status;
        }
        const int raised = in_child([&] {
            if (!platform::install_signal_handlers(platform::HANDLE_ALL_SIGNALS, nullptr))
                return 10;
            raise(c.sig);
            return platform::received_signal() == c.sig ? 0 : 12;
        });
        EXPECT_TRUE(exited_with(raised, 0)) << c.sig << " status " << raised;
    }
}

// Real-time signals are not the run's: their default ends the process, unhandled.
TEST(Signals, RealTimeSignalsAreLeftAlone) {
    const int status = in_child([] {
        if (!platform::install_signal_handlers(platform::HANDLE_ALL_SIGNALS, nullptr)) return 10;
        kill(getpid(), SIGRTMIN);
        return 11;
    });
    EXPECT_TRUE(killed_by(status, SIGRTMIN)) << status;
}

// With SIGXFSZ ignored, a write past the file-size limit fails with EFBIG and the process goes
// on; once the handlers are removed the signal's default is back.
TEST(Signals, AWritePastTheFileSizeLimitFailsInsteadOfEnding) {
    const std::filesystem::path dir = make_test_folder("signals_fsize");
    const std::string file = (dir / "big").string();
    const int status = in_child([&] {
        const struct rlimit limit = {4096, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 9;
        if (!platform::install_signal_handlers(
                platform::HANDLE_ALL_SIGNALS | platform::IGNORE_SIGXFSZ, nullptr))
            return 10;
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        static char block[8192];
        if (fd < 0 || write(fd, block, sizeof block) != 4096) return 11;
        if (write(fd, block, 1) != -1 || errno != EFBIG) return 12;
        platform::remove_signal_handlers();
        (void)!write(fd, block, 1);  // the default action now ends the process
        return 13;
    });
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(killed_by(status, SIGXFSZ)) << status;
}

// The hook runs for the first signal only; later ones, of any kind, change nothing, and one
// that comes during the clean-up waits until it is over (it is blocked there).
TEST(Signals, OnlyTheFirstCountsAndLaterOnesAreHeld) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int status = in_child([&] {
        close(fds[0]);
        cleanup_pipe = fds[1];
        if (!platform::install_signal_handlers(platform::HANDLE_ALL_SIGNALS, [](int sig) {
                write_signal_to_pipe(sig);
                // Sent during the clean-up: held, not acted on here.
                kill(getpid(), SIGTERM);
                sigset_t pending;
                sigpending(&pending);
                const char mark = sigismember(&pending, SIGTERM) ? 'p' : 'x';
                (void)!write(cleanup_pipe, &mark, 1);
            }))
            return 10;
        kill(getpid(), SIGINT);
        kill(getpid(), SIGHUP);
        if (platform::received_signal() != SIGINT) return 11;
        platform::end_with_signal(platform::received_signal());
    });
    close(fds[1]);
    char seen[8] = {};
    const ssize_t got = read(fds[0], seen, sizeof seen);
    close(fds[0]);
    EXPECT_TRUE(killed_by(status, SIGINT)) << status;
    ASSERT_EQ(got, 2);
    EXPECT_EQ(seen[0], SIGINT);
    EXPECT_EQ(seen[1], 'p');
}

// A signal the process inherited as ignored (nohup) stays ignored; one not asked for keeps its
// default action.
TEST(Signals, IgnoredStaysIgnoredAndOthersKeepTheirDefault) {
    int status = in_child([] {
        signal(SIGHUP, SIG_IGN);
        if (!platform::install_signal_handlers(platform::HANDLE_ALL_SIGNALS, nullptr)) return 10;
        kill(getpid(), SIGHUP);
        if (platform::stop_requested()) return 11;
        struct sigaction now {};
        sigaction(SIGHUP, nullptr, &now);
        return now.sa_handler == SIG_IGN ? 0 : 12;
    });
    EXPECT_TRUE(exited_with(status, 0)) << status;

    status = in_child([] {
        if (!platform::install_signal_handlers(platform::HANDLE_SIGINT | platform::HANDLE_SIGHUP,
                                               nullptr))
            return 10;
        kill(getpid(), SIGTERM);
        return 11;
    });
    EXPECT_TRUE(killed_by(status, SIGTERM)) << status;
}

// The end works from a thread that holds the signals blocked, and the dispositions found before
// come back on removal.
TEST(Signals, EndsWithTheSignalEvenWhileHeld) {
    int status = in_child([] {
        if (!platform::install_signal_handlers(platform::HANDLE_ALL_SIGNALS, nullptr)) return 10;
        const unsigned held = platform::hold_signals();
        if (held == 0) return 11;
        kill(getpid(), SIGTERM);  // pending while held
        if (platform::stop_requested()) return 12;
        platform::release_signals(held);
        if (platform::received_signal() != SIGTERM) return 13;
        (void)platform::hold_signals();
        platform::end_with_signal(SIGTERM);
    });
    EXPECT_TRUE(killed_by(status, SIGTERM)) << status;

    status = in_child([] {
        const unsigned first = platform::hold_signals();
        const unsigned again = platform::hold_signals();  // already blocked: nothing new held
        if (first == 0 || again != 0) return 10;
        platform::release_signals(first);
        sigset_t now;
        pthread_sigmask(SIG_BLOCK, nullptr, &now);
        if (sigismember(&now, SIGINT) || sigismember(&now, SIGQUIT)) return 11;
        return 0;
    });
    EXPECT_TRUE(exited_with(status, 0)) << status;

    status = in_child([] {
        if (!platform::install_signal_handlers(platform::HANDLE_SIGINT, nullptr)) return 10;
        kill(getpid(), SIGINT);
        platform::remove_signal_handlers();
        if (platform::stop_requested()) return 11;
        kill(getpid(), SIGINT);
        return 12;
    });
    EXPECT_TRUE(killed_by(status, SIGINT)) << status;
}

volatile sig_atomic_t own_handler_calls = 0;

extern "C" void count_own_handler(int) {
    own_handler_calls = own_handler_calls + 1;
}

volatile sig_atomic_t cleanup_calls = 0;

extern "C" void count_cleanup(int) {
    cleanup_calls = cleanup_calls + 1;
}

// Makes the slave side of a new pseudo-terminal standard input, as a prompt finds it.
bool stdin_on_a_terminal() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    const char* name = ptsname(master);
    if (name == nullptr) return false;
    const int slave = open(name, O_RDWR | O_NOCTTY);
    return slave >= 0 && dup2(slave, STDIN_FILENO) == STDIN_FILENO;
}

bool echo_is_on() {
    termios now{};
    return tcgetattr(STDIN_FILENO, &now) == 0 && (now.c_lflag & ECHO) != 0;
}

// The terminal (echo off) and the run hold the ending signals together, whichever took them
// first: a signal puts the terminal back and is then noted, without ending the process or
// reaching the program's own handler; the read it interrupts fails rather than waits on; and
// once both have let go, in either order, the program's own handler is back.
TEST(Signals, TerminalAndRunHoldTogetherInEitherOrder) {
    struct order_case {
        const char* name;
        bool echo_first;       // the echo guard starts before the run's handlers
        bool echo_ends_first;  // and ends before them
    };
    const order_case cases[] = {
        {"echo, run; echo ends first", true, true},
        {"echo, run; run ends first", true, false},
        {"run, echo; echo ends first", false, true},
        {"run, echo; run ends first", false, false},
    };
    for (const order_case& c : cases) {
        SCOPED_TRACE(c.name);
        const int status = in_child([&] {
            if (!stdin_on_a_terminal()) return 20;
            struct sigaction own {};
            own.sa_handler = count_own_handler;
            sigemptyset(&own.sa_mask);
            sigaction(SIGINT, &own, nullptr);
            alarm(20);  // a read that waits on for good ends the child with SIGALRM

            std::optional<platform::echo_off> quiet;
            if (c.echo_first) quiet.emplace();
            if (!platform::install_signal_handlers(platform::HANDLE_ALL_SIGNALS, count_cleanup))
                return 10;
            if (!c.echo_first) quiet.emplace();
            if (!quiet->active() || echo_is_on()) return 11;

            // Sent until the read gives up, so that one surely comes while it waits.
            std::atomic<bool> read_over{false};
            const pthread_t reader = pthread_self();
            std::thread sender([&] {
                while (!read_over.load()) {
                    pthread_kill(reader, SIGINT);
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            });
            char c_in = 0;
            const ssize_t got = read(STDIN_FILENO, &c_in, 1);
            const int read_errno = errno;
            read_over.store(true);
            sender.join();
            if (got != -1 || read_errno != EINTR) return 12;
            if (!echo_is_on()) return 13;
            if (platform::received_signal() != SIGINT || cleanup_calls != 1) return 14;
            if (own_handler_calls != 0) return 15;

            if (c.echo_ends_first) quiet.reset();
            platform::remove_signal_handlers();
            quiet.reset();
            struct sigaction now {};
            sigaction(SIGINT, nullptr, &now);
            if (now.sa_handler != count_own_handler) return 16;
            sigaction(SIGTERM, nullptr, &now);
            if (now.sa_handler != SIG_DFL) return 17;
            return 0;
        });
        EXPECT_TRUE(exited_with(status, 0)) << "status " << status;
    }
}

std::string guarded_path;

// Reports to the pipe whether the guarded output was still there when the clean-up ran.
extern "C" void report_output_left(int) {
    const char c = access(guarded_path.c_str(), F_OK) == 0 ? 'h' : 'g';
    (void)!write(cleanup_pipe, &c, 1);
}

// The guarded output is removed in the handler before the run's own clean-up runs (which may end
// the process); one whose guard was dropped stays.
TEST(Signals, TheGuardedOutputGoesBeforeTheCleanup) {
    const std::filesystem::path dir = make_test_folder("signals");
    struct guard_case {
        const char* name;
        bool dropped;
        char seen_by_cleanup;
    };
    const guard_case cases[] = {
        {"guarded", false, 'g'},
        {"dropped", true, 'h'},
    };
    for (const guard_case& c : cases) {
        SCOPED_TRACE(c.name);
        guarded_path = (dir / "out.bin").string();
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const int status = in_child([&] {
            close(fds[0]);
            cleanup_pipe = fds[1];
            std::FILE* out = std::fopen(guarded_path.c_str(), "wb");
            if (out == nullptr) return 10;
            if (!platform::guard_output(out, guarded_path.c_str())) return 11;
            if (c.dropped) platform::drop_output_guard();
            if (!platform::install_signal_handlers(platform::HANDLE_SIGTERM, report_output_left))
                return 12;
            kill(getpid(), SIGTERM);
            return 0;
        });
        close(fds[1]);
        char seen = 0;
        const ssize_t got = read(fds[0], &seen, 1);
        close(fds[0]);
        EXPECT_TRUE(exited_with(status, 0)) << "status " << status;
        ASSERT_EQ(got, 1);
        EXPECT_EQ(seen, c.seen_by_cleanup);
        EXPECT_EQ(std::filesystem::exists(guarded_path), c.dropped);
        std::filesystem::remove(guarded_path);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
