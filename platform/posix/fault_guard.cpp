// SPDX-License-Identifier: MIT
// POSIX implementation of the fault guard: the SIGBUS handler of platform/signals.h jumps back to
// the guarded call of the faulting thread (siglongjmp, which also restores that thread's signal
// mask).
#include "platform/fault_guard.h"

#include <csetjmp>

#include "platform/secure_wipe.h"
#include "platform/signals.h"

namespace varnix_ostrel::platform {

namespace {

// A synchronous SIGBUS goes to the thread that touched the page, so each thread has its own.
thread_local sigjmp_buf* active_guard = nullptr;

bool inside_guarded_call() {
    return active_guard != nullptr;
}

[[noreturn]] void leave_guarded_call() {
    siglongjmp(*active_guard, 1);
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
    register_fault_guard(inside_guarded_call, leave_guarded_call);
    sigjmp_buf guard;
    sigjmp_buf* const outer = active_guard;
    if (sigsetjmp(guard, 1) != 0) {
        active_guard = outer;
        // The body's frames and the fault's own frame below them may hold key material; its
        // locals have no destructors to run (fault_guard.h), so this wipe is all the clean-up.
        wipe_stack_after_fault();
        return false;
    }
    const bool done = call_under(guard, body, arg);
    active_guard = outer;
    return done;
}

}  // namespace varnix_ostrel::platform
