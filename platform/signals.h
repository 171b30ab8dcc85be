// SPDX-License-Identifier: MIT
// The termination signals of both tools: handlers that only note the signal (and may run one
// async-signal-safe clean-up), a way to keep them off worker threads, and the end "with the
// signal", so that whoever started the tool sees it killed by what killed it.
#pragma once

#include "platform/platform_namespace.h"

namespace varnix_ostrel::platform {

// The signals a tool asks to handle, as bits. On Windows only two console events exist: Ctrl-C
// counts as SIGINT and Ctrl-Break as SIGBREAK, and both are handled when HANDLE_SIGINT is asked
// for; the other bits have no Windows event and are accepted and ignored there.
enum : unsigned {
    HANDLE_SIGINT = 1u << 0,
    HANDLE_SIGTERM = 1u << 1,
    HANDLE_SIGHUP = 1u << 2,
    HANDLE_SIGQUIT = 1u << 3,
    HANDLE_ALL_SIGNALS = HANDLE_SIGINT | HANDLE_SIGTERM | HANDLE_SIGHUP | HANDLE_SIGQUIT,
};

// Called at most once a process, from the handler of the first handled signal (POSIX: inside
// the signal handler, with every handled signal blocked; Windows: on the console's control
// thread), with that signal's number. It may do only async-signal-safe work (unlink, unlinkat,
// close, write) and must not touch what the interrupted code may be changing. It may end the
// process there with end_with_signal, which makes only such calls itself (varnix does, once its
// output is removed).
using signal_cleanup = void (*)(int sig);

// Handles each signal of `which` that the process does not ignore now; a signal inherited as
// ignored (a run under nohup) stays ignored. The handler records the first handled signal and
// calls `cleanup` (which may be null) for it; later ones, of any kind, are noted and change
// nothing. Returns false when a handler could not be installed; those installed stay.
// Install once, from the main thread, before any worker is started.
[[nodiscard]] bool install_signal_handlers(unsigned which, signal_cleanup cleanup);

// Puts back the dispositions that install_signal_handlers found, and forgets a recorded signal.
void remove_signal_handlers();

// True once a handled signal has come. Lock-free; cheap enough to ask between blocks of work.
[[nodiscard]] bool stop_requested();

// The first handled signal that came (its number), or 0.
[[nodiscard]] int received_signal();

// Blocks SIGINT, SIGTERM, SIGHUP and SIGQUIT in the calling thread, whether handled or not,
// and returns which of them (HANDLE_ bits) were not blocked before; release_signals with that
// value undoes exactly this. Fault signals (SIGBUS, SIGSEGV) are never blocked. On Windows,
// where console events come on a thread of their own, both do nothing and 0 is returned.
unsigned hold_signals();
void release_signals(unsigned held);

// Ends the process with `sig`: restores its default action, raises it, and unblocks it in the
// calling thread, so the process is killed by it (where the default action is to ignore it, or
// the signal cannot kill, the exit status is 128 + sig). Windows: the process exits with the
// status of a Ctrl-C termination (STATUS_CONTROL_C_EXIT, 0xC000013A). Never returns.
[[noreturn]] void end_with_signal(int sig);

}  // namespace varnix_ostrel::platform
