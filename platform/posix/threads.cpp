// SPDX-License-Identifier: MIT
// POSIX implementation of the worker threads: sched_getaffinity for the processors, pthreads
// started with the termination signals blocked.
#include "platform/threads.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>

#include "platform/signals.h"
#include "platform/test_hooks.h"

namespace varnix_ostrel::platform {

namespace {

struct start_record {
    thread_body body;
    void* arg;
};

// C linkage, as pthread_create expects of a start routine; static, so that the C name stays
// inside this file (an unnamed namespace does not hide a C name from the linker).
extern "C" {
static void* run_body(void* p) {
    const start_record r = *static_cast<start_record*>(p);
    delete static_cast<start_record*>(p);
    r.body(r.arg);
    return nullptr;
}
}

}  // namespace

unsigned usable_processors() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
#endif
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1u;
}

int start_thread(worker_thread& t, thread_body body, void* arg, std::size_t stack_bytes) {
    if (t.handle != 0 || body == nullptr) return EINVAL;
    if (test_hooks.thread_start_budget == 0) return EAGAIN;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return EAGAIN;
    if (stack_bytes != 0) {
        const std::size_t least = PTHREAD_STACK_MIN;
        const int sized =
            pthread_attr_setstacksize(&attributes, stack_bytes > least ? stack_bytes : least);
        if (sized != 0) {
            pthread_attr_destroy(&attributes);
            return sized;
        }
    }
    auto* record = new (std::nothrow) start_record{body, arg};
    if (record == nullptr) {
        pthread_attr_destroy(&attributes);
        return ENOMEM;
    }
    // The new thread inherits the mask of this one at creation: block first, restore after.
    const unsigned held = hold_signals();
    pthread_t id;
    const int result = pthread_create(&id, &attributes, run_body, record);
    release_signals(held);
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        delete record;
        return result;
    }
    spend(test_hooks.thread_start_budget);
    t.handle = static_cast<std::intptr_t>(id);
    return 0;
}

bool join_thread(worker_thread& t) {
    if (t.handle == 0) return false;
    const pthread_t id = static_cast<pthread_t>(t.handle);
    t.handle = 0;
    return pthread_join(id, nullptr) == 0;
}

}  // namespace varnix_ostrel::platform
