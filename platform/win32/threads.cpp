// SPDX-License-Identifier: MIT
// Win32 implementation of the worker threads: GetProcessAffinityMask for the processors,
// _beginthreadex so the C runtime is set up for each thread.
#include "platform/threads.h"

#include <process.h>
#include <windows.h>

#include <cerrno>
#include <new>

#include "platform/test_hooks.h"

namespace varnix_ostrel::platform {

namespace {

struct start_record {
    thread_body body;
    void* arg;
};

unsigned __stdcall run_body(void* p) {
    const start_record r = *static_cast<start_record*>(p);
    delete static_cast<start_record*>(p);
    r.body(r.arg);
    return 0;
}

}  // namespace

unsigned usable_processors() {
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) != 0) {
        unsigned n = 0;
        for (; process_mask != 0; process_mask &= process_mask - 1) ++n;
        if (n > 0) return n;
    }
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1u;
}

// Console events arrive on a thread of the system's own, so there is nothing to block here.
int start_thread(worker_thread& t, thread_body body, void* arg, std::size_t stack_bytes) {
    if (t.handle != 0 || body == nullptr) return EINVAL;
    if (test_hooks.thread_start_budget == 0) return EAGAIN;
    auto* record = new (std::nothrow) start_record{body, arg};
    if (record == nullptr) return ENOMEM;
    const std::uintptr_t h =
        _beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), run_body, record, 0, nullptr);
    if (h == 0) {
        const int error = errno != 0 ? errno : EAGAIN;
        delete record;
        return error;
    }
    spend(test_hooks.thread_start_budget);
    t.handle = static_cast<std::intptr_t>(h);
    return 0;
}

bool join_thread(worker_thread& t) {
    if (t.handle == 0) return false;
    const HANDLE h = reinterpret_cast<HANDLE>(t.handle);
    t.handle = 0;
    const bool waited = WaitForSingleObject(h, INFINITE) == WAIT_OBJECT_0;
    return CloseHandle(h) != 0 && waited;
}

}  // namespace varnix_ostrel::platform
