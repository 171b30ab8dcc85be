// SPDX-License-Identifier: MIT
// The half of the signal owner (platform/signals.h) that is the same on every system: the note
// of the first signal, the hooks that the run and the guards register, and the order in which a
// handler runs them. Each system's signals.cpp sets the dispositions and calls these from its
// handlers. All of it is lock-free atomics, safe in a signal handler.
#pragma once

#include "platform/signals.h"

namespace varnix_ostrel::platform::signal_steps {

// Runs the terminal's restore, when the echo guard has registered one.
void put_back_terminal();
void set_terminal_restore(void (*restore)());

// For a signal that the run holds: the first one is recorded, then the guarded output removed,
// then the run's clean-up run (which may end the process); later ones change nothing.
void note(int sig);
void set_run_cleanup(signal_cleanup cleanup);
// Forgets a recorded signal.
void forget_note();

// The fault guard's two hooks, for the system's fault handler; false and null before
// register_fault_guard.
bool inside_guarded_call();
using leave_hook = void (*)();
leave_hook guarded_call_leave();

// Sets the system's fault handler; register_fault_guard calls it once, after the hooks are set.
void install_fault_handler();

}  // namespace varnix_ostrel::platform::signal_steps
