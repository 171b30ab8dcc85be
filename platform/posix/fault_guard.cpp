// SPDX-License-Identifier: MIT
// POSIX implementation of the fault guard: a SIGBUS handler that jumps back to the guarded call
// of the faulting thread (siglongjmp, which also restores that thread's signal mask).
#include "platform/fault_guard.h"

#include <signal.h>

#include <atomic>
#include <csetjmp>

namespace varnix_ostrel::platform {

namespace {

// A synchronous SIGBUS goes to the thread that touched the page, so each thread has its own.
thread_local sigjmp_buf* active_guard = nullptr;
std::atomic<bool> handler_installed{false};

// C linkage, as a handler for the system has; static, so that the C name stays inside this
// file (an unnamed namespace does not hide a C name from the linker).
extern "C" {
static void leave_guarded_call(int sig) {
    sigjmp_buf* guard = active_guard;
    if (guard != nullptr) siglongjmp(*guard, 1);
    // Not ours: the default action, on the same access again once this returns.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}
}

void install_handler() {
    if (handler_installed.exchange(true)) return;
    struct sigaction action {};
    action.sa_handler = leave_guarded_call;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
}

// Kept apart so that no local of run_guarded lives across the sigsetjmp.
bool call_under(sigjmp_buf& guard, guarded_body body, void* arg) {
    active_guard = &guard;
    body(arg);
    active_guard = nullptr;
    return true;
}

}  // namespace

bool run_guarded(guarded_body body, void* arg) {
    install_handler();
    sigjmp_buf guard;
    sigjmp_buf* const outer = active_guard;
    if (sigsetjmp(guard, 1) != 0) {
        active_guard = outer;
        return false;
    }
    const bool done = call_under(guard, body, arg);
    active_guard = outer;
    return done;
}

}  // namespace varnix_ostrel::platform
