// SPDX-License-Identifier: MIT
// Win32 implementation of the fault guard: for an in-page error inside a guarded call (or an
// access violation on a mapped view's page), the vectored exception handler of platform/signals.h
// lets the faulting thread resume in a function that jumps back to the call (longjmp after the
// exception has been dispatched, not from inside the dispatcher).
#include "platform/fault_guard.h"

#include <csetjmp>

#include "platform/secure_wipe.h"
#include "platform/signals.h"

namespace varnix_ostrel::platform {

namespace {

thread_local std::jmp_buf* active_guard = nullptr;

bool inside_guarded_call() {
    return active_guard != nullptr;
}

[[noreturn]] void resume_guarded_call() {
    std::longjmp(*active_guard, 1);
}

bool call_under(std::jmp_buf& guard, guarded_body body, void* arg) {
    active_guard = &guard;
    body(arg);
    active_guard = nullptr;
    return true;
}

}  // namespace

bool run_guarded(guarded_body body, void* arg) {
    register_fault_guard(inside_guarded_call, resume_guarded_call);
    std::jmp_buf guard;
    std::jmp_buf* const outer = active_guard;
    if (setjmp(guard) != 0) {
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
