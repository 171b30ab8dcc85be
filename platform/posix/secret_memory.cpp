// SPDX-License-Identifier: MIT
// POSIX side of secret memory: anonymous pages of their own, mlock, MADV_DONTDUMP; the process
// made non-dumpable with prctl.
#include "platform/secret_memory.h"

#include <sys/mman.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "platform/test_hooks.h"

namespace varnix_ostrel::platform {

namespace {

std::size_t whole_pages(std::size_t n) {
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::size_t size = page > 0 ? static_cast<std::size_t>(page) : 4096;
    return (n + size - 1) / size * size;
}

}  // namespace

void make_undumpable() {
#if defined(__linux__)
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

void* acquire_secret_memory(std::size_t n) {
    const std::size_t size = whole_pages(n == 0 ? 1 : n);
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
#if defined(MADV_DONTDUMP)
    (void)::madvise(p, size, MADV_DONTDUMP);
#endif
    // Beyond RLIMIT_MEMLOCK the pages stay unlocked: a run is not refused for that.
    (void)::mlock(p, size);
    return p;
}

void release_secret_memory(void* p, std::size_t n) {
    if (p == nullptr) return;
    const std::size_t size = whole_pages(n == 0 ? 1 : n);
    secure_wipe(p, size);
    if (test_hooks.secret_released != nullptr) test_hooks.secret_released(p, size);
    (void)::munlock(p, size);
    (void)::munmap(p, size);
}

}  // namespace varnix_ostrel::platform
