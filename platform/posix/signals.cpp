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

// Every signal that ends a run. The first group ends a run however it comes; the second only
// when a process sends it (kill, sigqueue, tgkill): raised by the hardware or the kernel, it is a
// real fault, and it goes to whoever had it before, a sanitizer or the default action, so that
// the fault is reported as such. Real-time signals are left alone.
// SIGPIPE comes to the thread whose write found no reader: blocked there, it would turn into a
// failed write with a message, where a program in a pipe is expected to end quietly with it; so
// like the fault group it is never blocked.
struct ending_signal {
    int sig;
    unsigned bit;  // the HANDLE_ bit that asks for it
    bool fault;    // also raised by a real fault
    bool blockable = !fault;
};
constexpr ending_signal ending[] = {
    {SIGINT, HANDLE_SIGINT, false},           {SIGTERM, HANDLE_SIGTERM, false},
    {SIGHUP, HANDLE_SIGHUP, false},           {SIGQUIT, HANDLE_SIGQUIT, false},
    {SIGUSR1, HANDLE_OTHER_SIGNALS, false},   {SIGUSR2, HANDLE_OTHER_SIGNALS, false},
    {SIGALRM, HANDLE_OTHER_SIGNALS, false},   {SIGPIPE, HANDLE_OTHER_SIGNALS, false, false},
    {SIGXCPU, HANDLE_OTHER_SIGNALS, false},   {SIGVTALRM, HANDLE_OTHER_SIGNALS, false},
    {SIGPROF, HANDLE_OTHER_SIGNALS, false},
#ifdef SIGPWR
    {SIGPWR, HANDLE_OTHER_SIGNALS, false},
#endif
#ifdef SIGSTKFLT
    {SIGSTKFLT, HANDLE_OTHER_SIGNALS, false},
#endif
    {SIGABRT, HANDLE_OTHER_SIGNALS, true},    {SIGSEGV, HANDLE_OTHER_SIGNALS, true},
    {SIGBUS, HANDLE_OTHER_SIGNALS, true},     {SIGILL, HANDLE_OTHER_SIGNALS, true},
    {SIGFPE, HANDLE_OTHER_SIGNALS, true},     {SIGTRAP, HANDLE_OTHER_SIGNALS, true},
    {SIGSYS, HANDLE_OTHER_SIGNALS, true},
};
constexpr std::size_t ending_count = sizeof ending / sizeof ending[0];
static_assert(ending_count <= 32, "hold_signals reports one bit a signal");

// Who holds an ending signal, as bits of holders[].
enum : unsigned {
    BY_RUN = 1u << 0,          // install_signal_handlers .. remove_signal_handlers
    BY_TERMINAL = 1u << 1,     // register_terminal_restore .. unregister_terminal_restore
    BY_FAULT_GUARD = 1u << 2,  // SIGBUS, from the first guarded call on
};

// Changed with the ending signals blocked in the changing thread, so its own handler never sees
// half a change; the handler itself clears the bits when it hands a signal back.
std::atomic<unsigned> holders[ending_count];
// What a signal had before its first holder took it; kept while anybody holds it.
struct sigaction earlier[ending_count];
// SIGXFSZ's disposition while a run ignores it, and whether it does.
struct sigaction earlier_file_size;
bool ignoring_file_size = false;

// The signals that may be blocked: the fault group never is, since a real fault while blocked
// kills the process at once, past every handler.
sigset_t all_ending() {
    sigset_t set;
    sigemptyset(&set);
    for (const ending_signal& e : ending) {
        if (e.blockable) sigaddset(&set, e.sig);
    }
    return set;
}

std::size_t index_of(int sig) {
    std::size_t i = 0;
    while (i < ending_count && ending[i].sig != sig) ++i;
    return i;
}

bool sent_by_process(const siginfo_t* info) {
    if (info == nullptr) return false;
    const int code = info->si_code;
#ifdef SI_TKILL
    if (code == SI_TKILL) return true;
#endif
    return code == SI_USER || code == SI_QUEUE;
}

// Hands signal `i` back to what the process had before its first holder, from inside its
// handler (where it is blocked, unless it is of the fault group).
void hand_back(std::size_t i) {
    sigaction(ending[i].sig, &earlier[i], nullptr);
    holders[i].store(0);
}

// C linkage, as a signal handler has; static, so that the C name stays inside this file (an
// unnamed namespace does not hide a C name from the linker).
extern "C" {
static void on_ending_signal(int sig, siginfo_t* info, void*) {
    const int saved_errno = errno;
    const std::size_t i = index_of(sig);
    if (i == ending_count) return;
    const unsigned by = holders[i].load();
    if (ending[i].fault && !sent_by_process(info)) {
        // A real fault. On a mapped page that cannot be brought in, inside a guarded call, the
        // guard takes it; anything else goes to the handler from before, or the default action.
        if (sig == SIGBUS && signal_steps::inside_guarded_call()) {
            signal_steps::guarded_call_leave()();
        }
        hand_back(i);
        // A faulting access or instruction runs again on return and faults under that
        // handler; a trap or a refused system call does not, so it is raised again.
        if (sig == SIGTRAP || sig == SIGSYS || sig == SIGABRT) raise(sig);
        errno = saved_errno;
        return;
    }
    if ((by & BY_TERMINAL) != 0) signal_steps::put_back_terminal();
    if ((by & BY_RUN) != 0) {
        // Only the first signal counts and runs the clean-ups; the rest are held as noted.
        signal_steps::note(sig);
    } else if (by != 0) {
        // Held for the terminal or the fault guard only: the signal goes back to its earlier
        // course. A blocked one is delivered under that course as soon as this handler
        // returns; one of the fault group, never blocked, at the raise.
        hand_back(i);
        raise(sig);
    }
    errno = saved_errno;
}
}

struct sigaction ours(unsigned by) {
    struct sigaction action {};
    action.sa_sigaction = on_ending_signal;
    // While one handler runs (and its clean-ups with it), the other ending signals wait.
    action.sa_mask = all_ending();
    // Interrupted system calls resume: the workers poll the note, nobody waits on a signal. A
    // prompt's read must fail instead, rather than wait on with echo back on.
    action.sa_flags = SA_SIGINFO | ((by & BY_TERMINAL) != 0 ? 0 : SA_RESTART);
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
        if (sigaction(ending[i].sig, nullptr, &now) != 0) return false;
        if (now.sa_handler == SIG_IGN) return true;  // nohup and friends keep their wish
        earlier[i] = now;
    }
    const struct sigaction action = ours(by | who);
    if (sigaction(ending[i].sig, &action, nullptr) != 0) return false;
    holders[i].store(by | who);
    return true;
}

void give_back(std::size_t i, unsigned who) {
    const unsigned by = holders[i].load();
    if ((by & who) == 0) return;
    const unsigned rest = by & ~who;
    if (rest == 0) {
        sigaction(ending[i].sig, &earlier[i], nullptr);
    } else {
        const struct sigaction action = ours(rest);
        sigaction(ending[i].sig, &action, nullptr);
    }
    holders[i].store(rest);
}

}  // namespace

bool install_signal_handlers(unsigned which, signal_cleanup cleanup) {
    signal_steps::set_run_cleanup(cleanup);
    const holders_change change;
    bool ok = true;
    for (std::size_t i = 0; i < ending_count; ++i) {
        if ((which & ending[i].bit) != 0 && !take(i, BY_RUN)) ok = false;
    }
    if ((which & IGNORE_SIGXFSZ) != 0 && !ignoring_file_size) {
        // A write past the file-size limit then fails (EFBIG) and is reported as a failed write.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ignoring_file_size = sigaction(SIGXFSZ, &ignore, &earlier_file_size) == 0;
        if (!ignoring_file_size) ok = false;
    }
    return ok;
}

void remove_signal_handlers() {
    {
        const holders_change change;
        for (std::size_t i = 0; i < ending_count; ++i) give_back(i, BY_RUN);
        if (ignoring_file_size) sigaction(SIGXFSZ, &earlier_file_size, nullptr);
        ignoring_file_size = false;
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
        if (ending[i].blockable && sigismember(&before, ending[i].sig) == 0) held |= 1u << i;
    }
    return held;
}

void release_signals(unsigned held) {
    sigset_t set;
    sigemptyset(&set);
    for (std::size_t i = 0; i < ending_count; ++i) {
        if ((held & (1u << i)) != 0) sigaddset(&set, ending[i].sig);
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
    for (std::size_t i = 0; i < ending_count; ++i) {
        if (ending[i].blockable) (void)take(i, BY_TERMINAL);
    }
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
    const holders_change change;
    (void)take(index_of(SIGBUS), BY_FAULT_GUARD);
}

}  // namespace varnix_ostrel::platform
