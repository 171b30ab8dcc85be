// SPDX-License-Identifier: MIT
// Every signal disposition and handler of the process, in one place: the ending signals of both
// tools (handlers that only note the signal and may run async-signal-safe clean-ups), a way to
// keep them off worker threads, the end "with the signal" so that whoever started the tool sees
// it killed by what killed it, and the hooks by which the platform's three guards take part:
// the echo guard (terminal.h), the output guard (output_guard.h) and the fault guard
// (fault_guard.h). Nothing else in the libraries or the tools installs a handler or changes a
// disposition. Windows: the console control handler and the vectored exception handler are set
// here too.
//
// Who holds an ending signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT and the others below; Windows:
// the console events), and what one does when it comes:
//
//   holder                   from .. until                          the signal then
//   -----------------------  -------------------------------------  ----------------------------
//   nobody                   the start, and between the holds       as the process inherited it
//   the terminal (echo_off)   echo off .. echo back on               terminal put back, then the
//                                                                   course it had before (raised
//                                                                   again)
//   the run                  install_signal_handlers ..             noted; the first one runs
//                            remove_signal_handlers                 the clean-ups, later ones
//                                                                   change nothing
//   both                     either order                           terminal put back, then noted
//
// A signal inherited as ignored is held by nobody, whoever asks. In a handler the steps go in
// this order: the terminal put back; the note; for the first signal only, the guarded output
// removed, then the run's own clean-up (which may end the process). While the terminal is held,
// an interrupted system call fails (a prompt must not read on); otherwise it resumes.
//
// What is blocked where (POSIX; on Windows the events come on a thread of the system's own, so
// nothing is ever blocked):
//
//   thread                                         ending signals      the fault group
//   ---------------------------------------------  ------------------  ----------------------
//   the main thread                                as inherited        never blocked
//   a thread from start_thread, from its start on  all blocked         never blocked
//   hold_signals .. release_signals                all blocked         never blocked
//   inside a handler of an ending signal           all blocked         never blocked
//   end_with_signal                                its own unblocked   -
//
// The fault guard holds SIGBUS (Windows: the in-page error, and an access violation on a page of
// a mapped file view) from the first guarded call for the life of the process; a fault outside a
// guarded call goes to the handler from before the first holder (the default action, or a
// sanitizer's). The terminal holds only the signals that can be blocked.
#pragma once

#include "platform/platform_namespace.h"

namespace varnix_ostrel::platform {

// The signals a tool asks to handle, as bits. On Windows only two console events exist: Ctrl-C
// counts as SIGINT and Ctrl-Break as SIGBREAK, and both are handled when HANDLE_SIGINT is asked
// for; the other bits have no Windows event and are accepted and ignored there.
//
// HANDLE_OTHER_SIGNALS asks for every other signal whose default ends the process: SIGUSR1,
// SIGUSR2, SIGALRM, SIGPIPE, SIGXCPU, SIGVTALRM, SIGPROF, SIGPWR and SIGSTKFLT however they come,
// and SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP and SIGSYS when a process sends them
// (kill, sigqueue, tgkill). Raised by a real fault, those go to the handler the process had
// before (a sanitizer's, or the default action), so the fault is reported as one; SIGBUS inside
// a guarded call stays the fault guard's. Real-time signals are left alone. The fault group is
// never blocked, nor is SIGPIPE, which comes to the thread whose write found no reader.
// IGNORE_SIGXFSZ ignores SIGXFSZ while the run holds its signals, so a write past the file-size
// limit fails (EFBIG) instead of ending the process.
enum : unsigned {
    HANDLE_SIGINT = 1u << 0,
    HANDLE_SIGTERM = 1u << 1,
    HANDLE_SIGHUP = 1u << 2,
    HANDLE_SIGQUIT = 1u << 3,
    HANDLE_OTHER_SIGNALS = 1u << 4,
    HANDLE_ALL_SIGNALS =
        HANDLE_SIGINT | HANDLE_SIGTERM | HANDLE_SIGHUP | HANDLE_SIGQUIT | HANDLE_OTHER_SIGNALS,
    IGNORE_SIGXFSZ = 1u << 5,
};

// Called at most once a process, from the handler of the first handled signal (POSIX: inside
// the signal handler, with every handled signal blocked; Windows: on the console's control
// thread), with that signal's number, after the guarded output is removed. It may do only
// async-signal-safe work (unlink, unlinkat, close, write) and must not touch what the
// interrupted code may be changing. It may end the process there with end_with_signal, which
// makes only such calls itself (varnix does).
using signal_cleanup = void (*)(int sig);

// Handles each signal of `which` that the process does not ignore now; a signal inherited as
// ignored (a run under nohup) stays ignored. The handler records the first handled signal and
// calls `cleanup` (which may be null) for it; later ones, of any kind, are noted and change
// nothing. Returns false when a handler could not be installed; those installed stay.
// Install once, from the main thread, before any worker is started.
[[nodiscard]] bool install_signal_handlers(unsigned which, signal_cleanup cleanup);

// Puts back the dispositions that install_signal_handlers found (or the terminal's handler, where
// the terminal still holds the signal), and forgets a recorded signal. Windows: first waits for a
// clean-up that the console's control thread is running, so one that ends the process does so
// before the caller goes on.
void remove_signal_handlers();

// True once a handled signal has come. Lock-free; cheap enough to ask between blocks of work.
[[nodiscard]] bool stop_requested();

// The first handled signal that came (its number), or 0.
[[nodiscard]] int received_signal();

// Blocks every ending signal but the fault group in the calling thread, whether handled or not,
// and returns which of them were not blocked before (bits of its own); release_signals with that
// value undoes exactly this. The fault group (SIGBUS, SIGSEGV, ...) and SIGPIPE are never
// blocked. On Windows,
// where console events come on a thread of their own, both do nothing and 0 is returned.
unsigned hold_signals();
void release_signals(unsigned held);

// Ends the process with `sig`: restores its default action, raises it, and unblocks it in the
// calling thread, so the process is killed by it (where the default action is to ignore it, or
// the signal cannot kill, the exit status is 128 + sig). Windows: the process ends at once
// (TerminateProcess, no exit-time code of the C runtime or the libraries) with the status of a
// Ctrl-C termination (STATUS_CONTROL_C_EXIT, 0xC000013A). Never returns.
[[noreturn]] void end_with_signal(int sig);

// ---- The guards' side; the tools do not call these. ----

// The echo guard: from the call on, every ending signal that the process does not ignore first
// calls `restore` (Windows: every console event, a closed console included); one that the run
// does not hold then takes the course it had before. `restore` must be async-signal-safe (POSIX)
// or safe beside the main thread (Windows). False when nothing could be set up (Windows: no
// console handler); nothing is held then. One terminal hold at a time; a second replaces the
// first's hook.
[[nodiscard]] bool register_terminal_restore(void (*restore)());
// Gives up the terminal's hold: each signal goes back to the run's handler, or to what the
// process had before the hold when the run does not hold it.
void unregister_terminal_restore();

// The output guard: `remove` runs in the handler of the first handled signal, before the run's
// clean-up. It must be async-signal-safe (Windows: safe beside the main thread); the handler may
// call it after unregister_output_removal has begun, so it must check for itself whether anything
// is left to remove. Holds no signal of its own: without install_signal_handlers it never runs.
void register_output_removal(void (*remove)());
void unregister_output_removal();

// The fault guard: from the first call on, a fault on a page that cannot be brought in (SIGBUS;
// Windows: EXCEPTION_IN_PAGE_ERROR, or EXCEPTION_ACCESS_VIOLATION at an address inside a view
// that map_part mapped) on a thread for which `inside()` is true continues in `leave()`, which
// must not return (it jumps back into the guarded call of that thread). POSIX: `leave` is called
// inside the handler; Windows: in place of the faulting instruction, once the exception has been
// dispatched. Elsewhere the fault takes the default action. Later calls change nothing.
void register_fault_guard(bool (*inside)(), void (*leave)());

}  // namespace varnix_ostrel::platform
