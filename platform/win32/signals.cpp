// SPDX-License-Identifier: MIT
// Win32 implementation of the termination signals: a console control handler for Ctrl-C and
// Ctrl-Break, which the system runs on a thread of its own, so nothing needs blocking.
#include "platform/signals.h"

#include <windows.h>

#include <atomic>
#include <csignal>

namespace varnix_ostrel::platform {

namespace {

// The exit status of a console process ended by Ctrl-C (STATUS_CONTROL_C_EXIT).
constexpr UINT control_c_exit = 0xC000013Au;

#ifndef SIGBREAK
constexpr int SIGBREAK = 21;  // the C runtime's number for Ctrl-Break
#endif

std::atomic<int> first_signal{0};
std::atomic<signal_cleanup> cleanup_hook{nullptr};
// Handlers between their start and their return; counted before the hook is looked at, so that
// remove_signal_handlers sees every one that may still run it.
std::atomic<int> handlers_running{0};
bool installed = false;

BOOL WINAPI note_console_event(DWORD event) {
    int sig = 0;
    if (event == CTRL_C_EVENT) sig = SIGINT;
    if (event == CTRL_BREAK_EVENT) sig = SIGBREAK;
    // A closed console, a log-off or a shut-down ends the process a few seconds after the
    // handlers return whatever they do; those are left to the system.
    if (sig == 0) return FALSE;
    handlers_running.fetch_add(1);
    int none = 0;
    if (first_signal.compare_exchange_strong(none, sig)) {
        const signal_cleanup hook = cleanup_hook.load();
        if (hook != nullptr) hook(sig);
    }
    handlers_running.fetch_sub(1);
    return TRUE;
}

}  // namespace

// A process started with Ctrl-C ignored (the flag that SetConsoleCtrlHandler(NULL, TRUE) sets
// and children inherit) gets no CTRL_C_EVENT at its handlers, so that wish holds by itself.
bool install_signal_handlers(unsigned which, signal_cleanup cleanup) {
    cleanup_hook.store(cleanup);
    if ((which & HANDLE_SIGINT) == 0 || installed) return true;
    if (SetConsoleCtrlHandler(note_console_event, TRUE) == 0) return false;
    installed = true;
    return true;
}

// The handler runs beside the main thread, so a clean-up begun there may not be done yet: the
// caller waits for it, and when it ends the process (varnix's, which has removed the output by
// then) the caller goes no further, reports nothing and returns no status of its own.
void remove_signal_handlers() {
    cleanup_hook.store(nullptr);
    while (handlers_running.load() != 0) Sleep(1);
    if (installed) SetConsoleCtrlHandler(note_console_event, FALSE);
    installed = false;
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

}  // namespace varnix_ostrel::platform
