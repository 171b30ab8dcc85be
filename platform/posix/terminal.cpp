// SPDX-License-Identifier: MIT
// Terminal queries, echo control that survives interrupts, and unbuffered line input for the
// argument library's prompts.
#include "platform/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "platform/secure_wipe.h"

namespace varnix_ostrel::platform {

namespace {

// clang-format off
constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// clang-format on
constexpr std::size_t kSignalCount = sizeof kRestoringSignals / sizeof kRestoringSignals[0];

// Shared with the signal handler, which may run at any point while an EchoOff is active.
struct termios g_saved_termios;
struct sigaction g_old_actions[kSignalCount];
bool g_installed[kSignalCount];
bool g_echo_off_active = false;

// C linkage, as a signal handler has; static, so that the C name stays inside this file (an
// unnamed namespace does not hide a C name from the linker).
extern "C" {
static void restore_terminal_and_reraise(int sig) {
    const int saved_errno = errno;
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (kRestoringSignals[i] == sig) sigaction(sig, &g_old_actions[i], nullptr);
    }
    // The signal is blocked while this handler runs, so it is delivered under the earlier
    // disposition as soon as the handler returns: the default one ends the process.
    raise(sig);
    errno = saved_errno;
}
}

}  // namespace

bool stdin_is_terminal() {
    return isatty(STDIN_FILENO) == 1;
}

bool stderr_is_terminal() {
    return isatty(STDERR_FILENO) == 1;
}

EchoOff::EchoOff() {
    if (g_echo_off_active) return;
    if (tcgetattr(STDIN_FILENO, &g_saved_termios) != 0) return;

    struct sigaction action {};
    action.sa_handler = restore_terminal_and_reraise;
    sigemptyset(&action.sa_mask);
    for (const int sig : kRestoringSignals) sigaddset(&action.sa_mask, sig);
    // No SA_RESTART: an interrupted read must fail rather than wait on with echo back on.
    action.sa_flags = 0;
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        g_installed[i] = false;
        struct sigaction old {};
        if (sigaction(kRestoringSignals[i], nullptr, &old) != 0) continue;
        // A program that ignores a signal (run under nohup, say) keeps ignoring it.
        if (old.sa_handler == SIG_IGN) continue;
        g_old_actions[i] = old;
        if (sigaction(kRestoringSignals[i], &action, nullptr) == 0) g_installed[i] = true;
    }

    struct termios quiet = g_saved_termios;
    // ECHONL too, so that the line end is ours to write and the terminal adds none.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    // TCSANOW: typed-ahead input is kept, not flushed away.
    if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
        for (std::size_t i = 0; i < kSignalCount; ++i) {
            if (g_installed[i]) sigaction(kRestoringSignals[i], &g_old_actions[i], nullptr);
        }
        return;
    }
    g_echo_off_active = true;
    active_ = true;
}

EchoOff::~EchoOff() {
    if (!active_) return;
    // Settings first, handlers after: a signal in between still finds a handler that restores.
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (g_installed[i]) sigaction(kRestoringSignals[i], &g_old_actions[i], nullptr);
        g_installed[i] = false;
    }
    g_echo_off_active = false;
}

std::string read_stdin_line() {
    std::string line;
    line.reserve(256);
    for (;;) {
        char c = 0;
        const ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got == 0) return line;
        if (got < 0) {
            secure_wipe(line.data(), line.size());
            line.clear();
            return line;
        }
        if (c == '\n') return line;
        push_back_wiping(line, c);
    }
}

}  // namespace varnix_ostrel::platform
