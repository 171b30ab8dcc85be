// SPDX-License-Identifier: MIT
// POSIX implementation of the signal owner: one handler for every ending signal that reads who
// holds it, sigaction with every ending signal in the handler's mask, lock-free atomics for what
// a handler reads, pthread_sigmask for the workers, and the SIGBUS handler of the fault guard.
#include "platform/signals.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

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

using hook = void (*)();
using test_hook = bool (*)();

// A handler may only touch lock-free atomics (or volatile sig_atomic_t).
static_assert(ATOMIC_INT_LOCK_FREE == 2, "the signal note must be lock-free");
static_assert(std::atomic<hook>::is_always_lock_free, "the hooks must be lock-free");
static_assert(std::atomic<test_hook>::is_always_lock_free, "the hooks must be lock-free");
static_assert(std::atomic<signal_cleanup>::is_always_lock_free, "the hooks must be lock-free");

// Changed with the ending signals blocked in the changing thread, so its own handler never sees
// half a change; the handler itself clears the terminal's bit when it hands a signal back.
std::atomic<unsigned> holders[ending_count];
// What a signal had before its first holder took it; kept while anybody holds it.
struct sigaction earlier[ending_count];

std::atomic<int> first_signal{0};
std::atomic<signal_cleanup> run_cleanup{nullptr};
std::atomic<hook> terminal_restore{nullptr};
std::atomic<hook> output_removal{nullptr};

std::atomic<test_hook> fault_inside{nullptr};
std::atomic<hook> fault_leave{nullptr};
// 0: no fault handler; 1: being installed; 2: installed.
std::atomic<int> fault_state{0};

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
    if ((by & BY_TERMINAL) != 0) {
        const hook restore = terminal_restore.load();
        if (restore != nullptr) restore();
    }
    if ((by & BY_RUN) != 0) {
        int none = 0;
        // Only the first signal counts and runs the clean-ups; the rest are held as noted.
        if (first_signal.compare_exchange_strong(none, sig)) {
            const hook remove = output_removal.load();
            if (remove != nullptr) remove();
            const signal_cleanup cleanup = run_cleanup.load();
            if (cleanup != nullptr) cleanup(sig);
        }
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
    const test_hook inside = fault_inside.load();
    if (inside != nullptr && inside()) fault_leave.load()();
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
    run_cleanup.store(cleanup);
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
    first_signal.store(0);
    run_cleanup.store(nullptr);
}

bool stop_requested() {
    return first_signal.load(std::memory_order_relaxed) != 0;
}

int received_signal() {
    return first_signal.load();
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
    terminal_restore.store(restore);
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
    terminal_restore.store(nullptr);
}

void register_output_removal(void (*remove)()) {
    output_removal.store(remove);
}

void unregister_output_removal() {
    output_removal.store(nullptr);
}

void register_fault_guard(bool (*inside)(), void (*leave)()) {
    int none = 0;
    if (!fault_state.compare_exchange_strong(none, 1)) {
        // Another thread installs it: no guarded call starts before the handler is in place.
        while (fault_state.load() != 2) sched_yield();
        return;
    }
    fault_inside.store(inside);
    fault_leave.store(leave);
    struct sigaction action {};
    action.sa_handler = on_fault;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
    fault_state.store(2);
}

}  // namespace varnix_ostrel::platform
