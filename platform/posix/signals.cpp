// SPDX-License-Identifier: MIT
// POSIX implementation of the signal owner: one handler for every ending signal that reads who
// holds it, sigaction with every ending signal in the handler's mask, lock-free atomics for what
// a handler reads, pthread_sigmask for the workers, and the SIGBUS handler of the fault guard.
#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

#include "platform/common/signal_steps.h"

namespace varnix_ostrel::platform {

namespace {

// The order gives the HANDLE_ bits.
constexpr int ending[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t ending_count = sizeof ending / sizeof ending[0];

// Who holds an ending signal, as bits of holders[].
enum : unsigned {
    BY_RUN = 1u << 0,       // install_signal_handlers .. remove_signal_handlers
    BY_TERMINAL = 1u << 1,  // register_terminal_restore .. unregister_terminal_restore
};

// Changed with the ending signals blocked in the changing thread, so its own handler never sees
// half a change; the handler itself clears the terminal's bit when it hands a signal back.
std::atomic<unsigned> holders[ending_count];
// What a signal had before its first holder took it; kept while anybody holds it.
struct sigaction earlier[ending_count];

sigset_t all_ending() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : ending) sigaddset(&set, sig);
    return set;
}

std::size_t index_of(int sig) {
    std::size_t i = 0;
    while (i < ending_count && ending[i] != sig) ++i;
    return i;
}

// C linkage, as a signal handler has; static, so that the C name stays inside this file (an
// unnamed namespace does not hide a C name from the linker).
extern "C" {
static void on_ending_signal(int sig) {
    const int saved_errno = errno;
    const std::size_t i = index_of(sig);
    const unsigned by = i < ending_count ? holders[i].load() : 0u;
    if ((by & BY_TERMINAL) != 0) signal_steps::put_back_terminal();
    if ((by & BY_RUN) != 0) {
        // Only the first signal counts and runs the clean-ups; the rest are held as noted.
        signal_steps::note(sig);
    } else if (by != 0) {
        // Held for the terminal only: the signal goes back to its earlier course. It is blocked
        // while this handler runs, so the raise is delivered under that course as soon as the
        // handler returns: the default one ends the process.
        sigaction(sig, &earlier[i], nullptr);
        holders[i].store(0);
        raise(sig);
    }
    errno = saved_errno;
}

static void on_fault(int sig) {
    if (signal_steps::inside_guarded_call()) signal_steps::guarded_call_leave()();
    // Not a guarded call's: the default action, on the same access again once this returns.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}
}

struct sigaction ours(unsigned by) {
    struct sigaction action {};
    action.sa_handler = on_ending_signal;
    // While one handler runs (and its clean-ups with it), the other ending signals wait.
    action.sa_mask = all_ending();
    // Interrupted system calls resume: the workers poll the note, nobody waits on a signal. A
    // prompt's read must fail instead, rather than wait on with echo back on.
    action.sa_flags = (by & BY_TERMINAL) != 0 ? 0 : SA_RESTART;
    return action;
}

// Blocks the ending signals in the calling thread for its lifetime, so that a change of holders
// and dispositions is one step for the handler.
class holders_change {
  public:
    holders_change() {
        const sigset_t set = all_ending();
        pthread_sigmask(SIG_BLOCK, &set, &before_);
    }
    ~holders_change() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    holders_change(const holders_change&) = delete;
    holders_change& operator=(const holders_change&) = delete;

  private:
    sigset_t before_;
};

// False when a disposition could not be read or set.
bool take(std::size_t i, unsigned who) {
    const unsigned by = holders[i].load();
    if ((by & who) != 0) return true;
    if (by == 0) {
        struct sigaction now {};
        if (sigaction(ending[i], nullptr, &now) != 0) return false;
        if (now.sa_handler == SIG_IGN) return true;  // nohup and friends keep their wish
        earlier[i] = now;
    }
    const struct sigaction action = ours(by | who);
    if (sigaction(ending[i], &action, nullptr) != 0) return false;
    holders[i].store(by | who);
    return true;
}

void give_back(std::size_t i, unsigned who) {
    const unsigned by = holders[i].load();
    if ((by & who) == 0) return;
    const unsigned rest = by & ~who;
    if (rest == 0) {
        sigaction(ending[i], &earlier[i], nullptr);
    } else {
        const struct sigaction action = ours(rest);
        sigaction(ending[i], &action, nullptr);
    }
    holders[i].store(rest);
}

}  // namespace

bool install_signal_handlers(unsigned which, signal_cleanup cleanup) {
    signal_steps::set_run_cleanup(cleanup);
    const holders_change change;
    bool ok = true;
    for (std::size_t i = 0; i < ending_count; ++i) {
        if ((which & (1u << i)) != 0 && !take(i, BY_RUN)) ok = false;
    }
    return ok;
}

void remove_signal_handlers() {
    {
        const holders_change change;
        for (std::size_t i = 0; i < ending_count; ++i) give_back(i, BY_RUN);
    }
    signal_steps::forget_note();
    signal_steps::set_run_cleanup(nullptr);
}

unsigned hold_signals() {
    const sigset_t set = all_ending();
    sigset_t before;
    if (pthread_sigmask(SIG_BLOCK, &set, &before) != 0) return 0;
    unsigned held = 0;
    for (std::size_t i = 0; i < ending_count; ++i) {
        if (sigismember(&before, ending[i]) == 0) held |= 1u << i;
    }
    return held;
}

void release_signals(unsigned held) {
    sigset_t set;
    sigemptyset(&set);
    for (std::size_t i = 0; i < ending_count; ++i) {
        if ((held & (1u << i)) != 0) sigaddset(&set, ending[i]);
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

bool register_terminal_restore(void (*restore)()) {
    signal_steps::set_terminal_restore(restore);
    const holders_change change;
    // A signal whose handler cannot be set keeps its course, as without a terminal to restore.
    for (std::size_t i = 0; i < ending_count; ++i) (void)take(i, BY_TERMINAL);
    return true;
}

void unregister_terminal_restore() {
    {
        const holders_change change;
        for (std::size_t i = 0; i < ending_count; ++i) give_back(i, BY_TERMINAL);
    }
    signal_steps::set_terminal_restore(nullptr);
}

void signal_steps::install_fault_handler() {
    struct sigaction action {};
    action.sa_handler = on_fault;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
}

}  // namespace varnix_ostrel::platform
