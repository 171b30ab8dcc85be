// SPDX-License-Identifier: MIT
// Every control that the tests hold over the platform layer, in one object. The product never
// changes it: at its defaults the layer behaves as it does without tests. What ships is compiled
// with SHIPPED_WITHOUT_TEST_HOOKS, where the object is a constant at its defaults that the
// compiler folds away (the top CMakeLists.txt builds such libraries twice).
#pragma once

#include <cstddef>
#ifndef SHIPPED_WITHOUT_TEST_HOOKS
#include <atomic>
#endif

#include "platform/platform_namespace.h"

namespace varnix_ostrel::platform {

// A budget or a count of the set. In the tests one is spent on more than one thread (a zone's
// sync_view_range runs on the syncer, a test's callback reads faults_fired on another), so it is
// atomic there; in what ships it is a constant.
#ifdef SHIPPED_WITHOUT_TEST_HOOKS
using hook_count = int;
#else
using hook_count = std::atomic<int>;
#endif

// The steps that put a swapped output in its output's place (platform/output_file.h), in the
// order they must come: the data on the disk before the name, the name before the folder's sync.
enum class output_step { sync_data, link, rename, sync_folder };

struct test_hook_set {
    // Negative: no limit. Otherwise the number of further start_thread calls (platform/threads.h)
    // that may succeed; once it is down to 0 every call fails as if the system had run out of
    // threads.
    hook_count thread_start_budget{-1};
    // Called by release_secret_memory after the wipe and before the pages are given back, with
    // the whole pages (p, size), so a test can see what was held there and that it is gone.
    void (*secret_released)(const void* p, std::size_t size) = nullptr;
    // True: the output's folder refuses an unnamed temporary file (O_TMPFILE), as a file system
    // without one does, so the hidden name is used instead.
    bool refuse_unnamed_output = false;
    // Called just before each step of putting a swapped output in place; false makes that step
    // fail as if the system had refused it (EIO), so a test can record their order and fail
    // each in turn.
    bool (*before_output_step)(output_step step) = nullptr;
    // The journal's failing disk, at the calls of platform/journal_file.h. Negative: no limit.
    // Otherwise the number of further calls of each kind that may succeed; then each one fails
    // as a failing disk's would, before it touches anything:
    // - journal_writes_left: record writes (write_journal_at; the header that
    //   create_journal_file writes is not one), so ordinal 0 is a journal's first record;
    // - journal_syncs_left: journal syncs after a record's bytes were written (sync_journal, and
    //   publish_journal_file's sync);
    // - view_syncs_left: syncs of a mapped file's pages (sync_view_range): a run's zones and its
    //   tail step, a recovery's zones, the undo of a faulted zone;
    // - journal_folder_syncs_left: folder syncs after a journal's link or removal.
    hook_count journal_writes_left{-1};
    hook_count journal_syncs_left{-1};
    hook_count view_syncs_left{-1};
    hook_count journal_folder_syncs_left{-1};
    // Counts the steps refused through a budget of this set, so a test can act at a given
    // distance after the fault.
    hook_count faults_fired{0};
};

#ifdef SHIPPED_WITHOUT_TEST_HOOKS
inline constexpr test_hook_set test_hooks{};
#else
extern test_hook_set test_hooks;
#endif

// A test's budget of steps that may still succeed (negative: no limit): true when this step is
// refused (counted in faults_fired), and one step spent. On a constant budget (what ships)
// nothing is spent or counted.
#ifdef SHIPPED_WITHOUT_TEST_HOOKS
constexpr bool refused_by(const int& budget) {
    return budget == 0;
}
constexpr void spend(const int&) {}
#else
// The budget before this step, one spent when it was positive.
inline int take_one(hook_count& budget) {
    int left = budget.load();
    while (left > 0 && !budget.compare_exchange_weak(left, left - 1)) {
    }
    return left;
}
inline bool refused_by(hook_count& budget) {
    if (take_one(budget) != 0) return false;
    ++test_hooks.faults_fired;
    return true;
}
// One step of a budget spent without a refusal check (the step was checked before it ran).
inline void spend(hook_count& budget) {
    (void)take_one(budget);
}
#endif

}  // namespace varnix_ostrel::platform
