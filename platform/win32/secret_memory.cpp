// SPDX-License-Identifier: MIT
// Win32 side of secret memory: pages of their own, VirtualLock; no Windows Error Reporting for
// the process.
#include "platform/secret_memory.h"

#include <windows.h>

#include "platform/test_hooks.h"

namespace varnix_ostrel::platform {

void make_undumpable() {
    // SetErrorMode answers with the mode it replaces; the second call adds to that.
    const UINT mode = SetErrorMode(SEM_NOGPFAULTERRORBOX);
    SetErrorMode(mode | SEM_NOGPFAULTERRORBOX);
}

void* acquire_secret_memory(std::size_t n) {
    void* p = VirtualAlloc(nullptr, n == 0 ? 1 : n, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (p == nullptr) return nullptr;
    // Beyond the working set's minimum the pages stay unlocked: a run is not refused for that.
    (void)VirtualLock(p, n == 0 ? 1 : n);
    return p;
}

void release_secret_memory(void* p, std::size_t n) {
    if (p == nullptr) return;
    // The pages are whole: the wipe covers the part of the last one past n too.
    MEMORY_BASIC_INFORMATION info{};
    std::size_t size = n;
    if (VirtualQuery(p, &info, sizeof info) == sizeof info) size = info.RegionSize;
    secure_wipe(p, size);
    if (test_hooks.secret_released != nullptr) test_hooks.secret_released(p, size);
    (void)VirtualUnlock(p, size);
    (void)VirtualFree(p, 0, MEM_RELEASE);
}

}  // namespace varnix_ostrel::platform
