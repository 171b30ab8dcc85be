// SPDX-License-Identifier: MIT
// The table of live file views of mapped_views.h: a fixed array of atomic ranges, so that the
// exception handler reads it without a lock while other threads map and release views.
#include "platform/win32/mapped_views.h"

#include <atomic>
#include <cstdint>

namespace varnix_ostrel::platform {

namespace {

// ostrel holds one window and at most a few zones' views at a time; the rest is headroom.
constexpr std::size_t max_views = 256;

// An entry is free while its start is 0. Its end is written before its start is published, so a
// reader that sees a start sees that view's end.
struct view_entry {
    std::atomic<std::uintptr_t> start{0};
    std::atomic<std::uintptr_t> end{0};
};

view_entry views[max_views];

}  // namespace

void note_mapped_view(const void* base, std::size_t bytes) {
    const auto start = reinterpret_cast<std::uintptr_t>(base);
    if (start == 0 || bytes == 0) return;
    // A claim marker that no view starts at (views are page-aligned) keeps two threads apart.
    constexpr std::uintptr_t claiming = 1;
    for (view_entry& e : views) {
        std::uintptr_t expected = 0;
        if (!e.start.compare_exchange_strong(expected, claiming)) continue;
        e.end.store(start + bytes);
        e.start.store(start);
        return;
    }
}

void forget_mapped_view(const void* base) {
    const auto start = reinterpret_cast<std::uintptr_t>(base);
    if (start == 0) return;
    for (view_entry& e : views) {
        std::uintptr_t expected = start;
        if (e.start.compare_exchange_strong(expected, 0)) return;
    }
}

bool inside_mapped_view(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    for (const view_entry& e : views) {
        const std::uintptr_t start = e.start.load();
        if (start > 1 && at >= start && at < e.end.load()) return true;
    }
    return false;
}

}  // namespace varnix_ostrel::platform
