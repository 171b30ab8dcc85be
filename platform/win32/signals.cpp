// SPDX-License-Identifier: MIT
// Win32 implementation of the signal owner: one console control handler for Ctrl-C, Ctrl-Break
// and the terminal's restore, which the system runs on a thread of its own, so nothing needs
// blocking; and the vectored exception handler of the fault guard.
#include "platform/signals.h"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdint>

#include "platform/common/signal_steps.h"
#include "platform/win32/mapped_views.h"

namespace varnix_ostrel::platform {

namespace {

// The exit status of a console process ended by Ctrl-C (STATUS_CONTROL_C_EXIT).
constexpr UINT control_c_exit = 0xC000013Au;

#ifndef SIGBREAK
constexpr int SIGBREAK = 21;  // the C runtime's number for Ctrl-Break
#endif

// Who holds the console handler, as bits of `holders`.
enum : unsigned {
    BY_RUN = 1u << 0,       // install_signal_handlers .. remove_signal_handlers
    BY_TERMINAL = 1u << 1,  // register_terminal_restore .. unregister_terminal_restore
};

// Changed by the main thread only; the handler reads run_holds instead.
unsigned holders = 0;
std::atomic<bool> run_holds{false};

// Handlers between their start and their return; counted before the hooks are looked at, so
// that remove_signal_handlers sees every one that may still run them.
std::atomic<int> handlers_running{0};

BOOL WINAPI on_console_event(DWORD event) {
    handlers_running.fetch_add(1);
    // Every event, a closed console included: echo is never left off.
    signal_steps::put_back_terminal();
    int sig = 0;
    if (event == CTRL_C_EVENT) sig = SIGINT;
    if (event == CTRL_BREAK_EVENT) sig = SIGBREAK;
    // A closed console, a log-off or a shut-down ends the process a few seconds after the
    // handlers return whatever they do; those are left to the system, as is an event that the
    // run does not hold (FALSE: the next handler, finally the system's own, deals with it).
    BOOL handled = FALSE;
    if (sig != 0 && run_holds.load()) {
        signal_steps::note(sig);
        handled = TRUE;
    }
    handlers_running.fetch_sub(1);
    return handled;
}

// False when the console handler could not be added.
bool hold(unsigned who) {
    if ((holders & who) != 0) return true;
    if (holders == 0 && SetConsoleCtrlHandler(on_console_event, TRUE) == 0) return false;
    holders |= who;
    return true;
}

void let_go(unsigned who) {
    if ((holders & who) == 0) return;
    holders &= ~who;
    if (holders == 0) SetConsoleCtrlHandler(on_console_event, FALSE);
}

// A page of a file view that the system could not bring in or write: the in-page error, or, on
// a view's page, an access violation, which is what wine raises when the disk has no room for the
// page. An access violation anywhere else is a fault of the code and stays the system's.
bool is_view_failure(const EXCEPTION_RECORD& r) {
    if (r.ExceptionCode == EXCEPTION_IN_PAGE_ERROR) return true;
    if (r.ExceptionCode != EXCEPTION_ACCESS_VIOLATION || r.NumberParameters < 2) return false;
    return inside_mapped_view(reinterpret_cast<const void*>(r.ExceptionInformation[1]));
}

LONG CALLBACK on_exception(EXCEPTION_POINTERS* info) {
    if (!signal_steps::inside_guarded_call() || !is_view_failure(*info->ExceptionRecord))
        return EXCEPTION_CONTINUE_SEARCH;
    const auto leave = reinterpret_cast<std::uintptr_t>(signal_steps::guarded_call_leave());
    CONTEXT* c = info->ContextRecord;
    // As if leave() had been called at the faulting instruction, on an aligned stack: it runs
    // once the exception has been dispatched, not inside the dispatcher.
#if defined(__i386__) || defined(_M_IX86)
    c->Esp = (c->Esp & ~DWORD{15}) - 4;
    c->Eip = static_cast<DWORD>(leave);
#elif defined(__x86_64__) || defined(_M_X64)
    c->Rsp = (c->Rsp & ~DWORD64{15}) - 8;
    c->Rip = static_cast<DWORD64>(leave);
#else
#error "the fault guard knows the context of x86 and x86-64 only"
#endif
    return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

// A process started with Ctrl-C ignored (the flag that SetConsoleCtrlHandler(NULL, TRUE) sets
// and children inherit) gets no CTRL_C_EVENT at its handlers, so that wish holds by itself.
bool install_signal_handlers(unsigned which, signal_cleanup cleanup) {
    signal_steps::set_run_cleanup(cleanup);
    if ((which & HANDLE_SIGINT) == 0 || (holders & BY_RUN) != 0) return true;
    // Up before the handler is added, so that the first event already finds the run.
    run_holds.store(true);
    if (!hold(BY_RUN)) {
        run_holds.store(false);
        return false;
    }
    return true;
}

// The handler runs beside the main thread, so a clean-up begun there may not be done yet: the
// caller waits for it, and when it ends the process (varnix's, which has removed the output by
// then) the caller goes no further, reports nothing and returns no status of its own.
void remove_signal_handlers() {
    signal_steps::set_run_cleanup(nullptr);
    while (handlers_running.load() != 0) Sleep(1);
    if ((holders & BY_RUN) != 0) {
        run_holds.store(false);
        let_go(BY_RUN);
    }
    signal_steps::forget_note();
}

unsigned hold_signals() {
    return 0;
}

void release_signals(unsigned) {}

// At once, as a signal's default action ends a POSIX process: ExitProcess would first stop the
// other threads wherever they are (a writer inside fwrite, a worker holding the heap's lock) and
// then run the exit-time code of the C runtime and the libraries beside what they left half
// done: the runtime's flush of every stream, the detach routines.
void end_with_signal(int) {
    TerminateProcess(GetCurrentProcess(), control_c_exit);
    ExitProcess(control_c_exit);  // not reached: the call above ends this thread too
}

bool register_terminal_restore(void (*restore)()) {
    signal_steps::set_terminal_restore(restore);
    if (hold(BY_TERMINAL)) return true;
    signal_steps::set_terminal_restore(nullptr);
    return false;
}

void unregister_terminal_restore() {
    signal_steps::set_terminal_restore(nullptr);
    let_go(BY_TERMINAL);
}

void signal_steps::install_fault_handler() {
    AddVectoredExceptionHandler(1, on_exception);
}

}  // namespace varnix_ostrel::platform
