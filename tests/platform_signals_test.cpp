// SPDX-License-Identifier: MIT
// The termination signals, each case in a forked child whose wait status tells the result: the
// note of the first signal, the clean-up hook run once, ignored signals kept ignored, later
// signals held, and the end "with the signal" that the parent sees.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "platform/signals.h"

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

constexpr signal_case all_cases[] = {
    {SIGINT, platform::HANDLE_SIGINT},
    {SIGTERM, platform::HANDLE_SIGTERM},
    {SIGHUP, platform::HANDLE_SIGHUP},
    {SIGQUIT, platform::HANDLE_SIGQUIT},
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
        if (held != platform::HANDLE_ALL_SIGNALS) return 11;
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
        if (first != platform::HANDLE_ALL_SIGNALS || again != 0) return 10;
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

}  // namespace
