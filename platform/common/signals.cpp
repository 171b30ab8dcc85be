// SPDX-License-Identifier: MIT
// The part of the signal owner that is the same on every system (platform/common/signal_steps.h).
#include "platform/signals.h"

#include <atomic>
#include <thread>

#include "platform/common/signal_steps.h"

namespace varnix_ostrel::platform {

namespace {

using hook = void (*)();
using test_hook = bool (*)();

// A handler may only touch lock-free atomics (or volatile sig_atomic_t).
static_assert(std::atomic<int>::is_always_lock_free, "the signal note must be lock-free");
static_assert(std::atomic<hook>::is_always_lock_free, "the hooks must be lock-free");
static_assert(std::atomic<test_hook>::is_always_lock_free, "the hooks must be lock-free");
static_assert(std::atomic<signal_cleanup>::is_always_lock_free, "the hooks must be lock-free");

std::atomic<int> first_signal{0};
std::atomic<signal_cleanup> run_cleanup{nullptr};
std::atomic<hook> terminal_restore{nullptr};
std::atomic<hook> output_removal{nullptr};

std::atomic<test_hook> fault_inside{nullptr};
std::atomic<hook> fault_leave{nullptr};
// 0: no fault handler; 1: being installed; 2: installed.
std::atomic<int> fault_state{0};

}  // namespace

namespace signal_steps {

void put_back_terminal() {
    const hook restore = terminal_restore.load();
    if (restore != nullptr) restore();
}

void set_terminal_restore(void (*restore)()) {
    terminal_restore.store(restore);
}

void note(int sig) {
    int none = 0;
    if (!first_signal.compare_exchange_strong(none, sig)) return;
    const hook remove = output_removal.load();
    if (remove != nullptr) remove();
    const signal_cleanup cleanup = run_cleanup.load();
    if (cleanup != nullptr) cleanup(sig);
}

void set_run_cleanup(signal_cleanup cleanup) {
    run_cleanup.store(cleanup);
}

void forget_note() {
    first_signal.store(0);
}

bool inside_guarded_call() {
    const test_hook inside = fault_inside.load();
    return inside != nullptr && inside();
}

leave_hook guarded_call_leave() {
    return fault_leave.load();
}

}  // namespace signal_steps

bool stop_requested() {
    return first_signal.load(std::memory_order_relaxed) != 0;
}

int received_signal() {
    return first_signal.load();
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
        while (fault_state.load() != 2) std::this_thread::yield();
        return;
    }
    fault_inside.store(inside);
    fault_leave.store(leave);
    signal_steps::install_fault_handler();
    fault_state.store(2);
}

}  // namespace varnix_ostrel::platform
