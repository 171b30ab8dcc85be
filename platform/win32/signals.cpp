// SPDX-License-Identifier: MIT
// Win32 implementation of the signal owner: one console control handler for Ctrl-C, Ctrl-Break
// and the terminal's restore, which the system runs on a thread of its own, so nothing needs
// blocking; and the vectored exception handler of the fault guard.
#include "platform/signals.h"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdint>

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

using hook = void (*)();
using test_hook = bool (*)();

// Changed by the main thread only; the handler reads run_holds instead.
unsigned holders = 0;
std::atomic<bool> run_holds{false};

std::atomic<int> first_signal{0};
std::atomic<signal_cleanup> run_cleanup{nullptr};
std::atomic<hook> terminal_restore{nullptr};
std::atomic<hook> output_removal{nullptr};
// Handlers between their start and their return; counted before the hooks are looked at, so
// that remove_signal_handlers sees every one that may still run them.
std::atomic<int> handlers_running{0};

std::atomic<test_hook> fault_inside{nullptr};
std::atomic<hook> fault_leave{nullptr};
// 0: no exception handler; 1: being installed; 2: installed.
std::atomic<int> fault_state{0};

BOOL WINAPI on_console_event(DWORD event) {
    handlers_running.fetch_add(1);
    // Every event, a closed console included: echo is never left off.
    const hook restore = terminal_restore.load();
    if (restore != nullptr) restore();
    int sig = 0;
    if (event == CTRL_C_EVENT) sig = SIGINT;
    if (event == CTRL_BREAK_EVENT) sig = SIGBREAK;
    // A closed console, a log-off or a shut-down ends the process a few seconds after the
    // handlers return whatever they do; those are left to the system, as is an event that the
    // run does not hold (FALSE: the next handler, finally the system's own, deals with it).
    BOOL handled = FALSE;
    if (sig != 0 && run_holds.load()) {
        int none = 0;
        if (first_signal.compare_exchange_strong(none, sig)) {
            const hook remove = output_removal.load();
            if (remove != nullptr) remove();
            const signal_cleanup cleanup = run_cleanup.load();
            if (cleanup != nullptr) cleanup(sig);
        }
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

LONG CALLBACK on_exception(EXCEPTION_POINTERS* info) {
    if (info->ExceptionRecord->ExceptionCode != EXCEPTION_IN_PAGE_ERROR)
        return EXCEPTION_CONTINUE_SEARCH;
    const test_hook inside = fault_inside.load();
    if (inside == nullptr || !inside()) return EXCEPTION_CONTINUE_SEARCH;
    const auto leave = reinterpret_cast<std::uintptr_t>(fault_leave.load());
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
    run_cleanup.store(cleanup);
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
    run_cleanup.store(nullptr);
    while (handlers_running.load() != 0) Sleep(1);
    if ((holders & BY_RUN) != 0) {
        run_holds.store(false);
        let_go(BY_RUN);
    }
    first_signal.store(0);
}

bool stop_requested() {
    return first_signal.load(std::memory_order_relaxed) != 0;
}

int received_signal() {
    return first_signal.load();
}

unsigned hold_signals() {
    return 0;
}

void release_signals(unsigned) {}

void end_with_signal(int) {
    ExitProcess(control_c_exit);
}

bool register_terminal_restore(void (*restore)()) {
    terminal_restore.store(restore);
    if (hold(BY_TERMINAL)) return true;
    terminal_restore.store(nullptr);
    return false;
}

void unregister_terminal_restore() {
    terminal_restore.store(nullptr);
    let_go(BY_TERMINAL);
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
        while (fault_state.load() != 2) SwitchToThread();
        return;
    }
    fault_inside.store(inside);
    fault_leave.store(leave);
    AddVectoredExceptionHandler(1, on_exception);
    fault_state.store(2);
}

}  // namespace varnix_ostrel::platform
