// SPDX-License-Identifier: MIT
// POSIX implementation of the termination signals: sigaction with every handled signal in the
// handler's mask, a lock-free atomic for the note, pthread_sigmask for the workers.
#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace varnix_ostrel::platform {

namespace {

// The order gives the HANDLE_ bits.
constexpr int handled[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t handled_count = sizeof handled / sizeof handled[0];

// A handler may only touch lock-free atomics (or volatile sig_atomic_t).
static_assert(ATOMIC_INT_LOCK_FREE == 2, "the signal note must be lock-free");
static_assert(ATOMIC_POINTER_LOCK_FREE == 2, "the clean-up hook must be lock-free");

std::atomic<int> first_signal{0};
std::atomic<signal_cleanup> cleanup_hook{nullptr};
struct sigaction old_actions[handled_count];
bool installed[handled_count];

sigset_t all_handled() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : handled) sigaddset(&set, sig);
    return set;
}

// C linkage, as a handler for the system has; static, so that the C name stays inside this
// file (an unnamed namespace does not hide a C name from the linker).
extern "C" {
static void note_signal(int sig) {
    const int saved_errno = errno;
    int none = 0;
    // Only the first signal counts and runs the clean-up; the rest are held as noted.
    if (first_signal.compare_exchange_strong(none, sig)) {
        const signal_cleanup hook = cleanup_hook.load();
        if (hook != nullptr) hook(sig);
    }
    errno = saved_errno;
}
}

}  // namespace

bool install_signal_handlers(unsigned which, signal_cleanup cleanup) {
    cleanup_hook.store(cleanup);
    struct sigaction action {};
    action.sa_handler = note_signal;
    // While one handler runs (and its clean-up with it), the other handled signals wait.
    action.sa_mask = all_handled();
    // Interrupted system calls resume: the workers poll the note, nobody waits on a signal.
    action.sa_flags = SA_RESTART;
    bool ok = true;
    for (std::size_t i = 0; i < handled_count; ++i) {
        if ((which & (1u << i)) == 0 || installed[i]) continue;
        struct sigaction old {};
        if (sigaction(handled[i], nullptr, &old) != 0) {
            ok = false;
            continue;
        }
        if (old.sa_handler == SIG_IGN) continue;  // nohup and friends keep their wish
        if (sigaction(handled[i], &action, nullptr) != 0) {
            ok = false;
            continue;
        }
        old_actions[i] = old;
        installed[i] = true;
    }
    return ok;
}

void remove_signal_handlers() {
    for (std::size_t i = 0; i < handled_count; ++i) {
        if (installed[i]) sigaction(handled[i], &old_actions[i], nullptr);
        installed[i] = false;
    }
    first_signal.store(0);
    cleanup_hook.store(nullptr);
}

bool stop_requested() {
    return first_signal.load(std::memory_order_relaxed) != 0;
}

int received_signal() {
    return first_signal.load();
}

unsigned hold_signals() {
    const sigset_t set = all_handled();
    sigset_t before;
    if (pthread_sigmask(SIG_BLOCK, &set, &before) != 0) return 0;
    unsigned held = 0;
    for (std::size_t i = 0; i < handled_count; ++i) {
        if (sigismember(&before, handled[i]) == 0) held |= 1u << i;
    }
    return held;
}

void release_signals(unsigned held) {
    sigset_t set;
    sigemptyset(&set);
    for (std::size_t i = 0; i < handled_count; ++i) {
        if ((held & (1u << i)) != 0) sigaddset(&set, handled[i]);
    }
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void end_with_signal(int sig) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
    // Raised while still blocked, it waits until the unblock below and then kills the process
    // under the default action; a signal that is not blocked kills at the raise already.
    raise(sig);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + sig);
}

}  // namespace varnix_ostrel::platform
