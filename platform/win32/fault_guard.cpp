// SPDX-License-Identifier: MIT
// Win32 implementation of the fault guard: a vectored exception handler that, for an in-page
// error inside a guarded call, lets the faulting thread resume in a function that jumps back to
// the call (longjmp after the exception has been dispatched, not from inside the dispatcher).
#include "platform/fault_guard.h"

#include <windows.h>

#include <atomic>
#include <csetjmp>
#include <cstdint>

namespace varnix_ostrel::platform {

namespace {

thread_local std::jmp_buf* active_guard = nullptr;
std::atomic<bool> handler_installed{false};

[[noreturn]] void resume_guarded_call() {
    std::longjmp(*active_guard, 1);
}

LONG CALLBACK leave_guarded_call(EXCEPTION_POINTERS* info) {
    if (info->ExceptionRecord->ExceptionCode != EXCEPTION_IN_PAGE_ERROR || active_guard == nullptr)
        return EXCEPTION_CONTINUE_SEARCH;
    CONTEXT* c = info->ContextRecord;
    // As if resume_guarded_call had been called at the faulting instruction, on an aligned stack.
#if defined(__i386__) || defined(_M_IX86)
    c->Esp = (c->Esp & ~DWORD{15}) - 4;
    c->Eip = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(&resume_guarded_call));
#elif defined(__x86_64__) || defined(_M_X64)
    c->Rsp = (c->Rsp & ~DWORD64{15}) - 8;
    c->Rip = static_cast<DWORD64>(reinterpret_cast<std::uintptr_t>(&resume_guarded_call));
#else
#error "the fault guard knows the context of x86 and x86-64 only"
#endif
    return EXCEPTION_CONTINUE_EXECUTION;
}

void install_handler() {
    if (handler_installed.exchange(true)) return;
    AddVectoredExceptionHandler(1, leave_guarded_call);
}

bool call_under(std::jmp_buf& guard, guarded_body body, void* arg) {
    active_guard = &guard;
    body(arg);
    active_guard = nullptr;
    return true;
}

}  // namespace

bool run_guarded(guarded_body body, void* arg) {
    install_handler();
    std::jmp_buf guard;
    std::jmp_buf* const outer = active_guard;
    if (setjmp(guard) != 0) {
        active_guard = outer;
        return false;
    }
    const bool done = call_under(guard, body, arg);
    active_guard = outer;
    return done;
}

}  // namespace varnix_ostrel::platform
