// SPDX-License-Identifier: MIT
// Every control that the tests hold over the platform layer, in one object. The product never
// changes it: at its defaults the layer behaves as it does without tests. What ships is compiled
// with SHIPPED_WITHOUT_TEST_HOOKS, where the object is a constant at its defaults that the
// compiler folds away (the top CMakeLists.txt builds such libraries twice).
#pragma once

#include <cstddef>

#include "platform/platform_namespace.h"

namespace varnix_ostrel::platform {

// The steps that put a swapped output in its output's place (platform/output_file.h), in the
// order they must come: the data on the disk before the name, the name before the folder's sync.
enum class output_step { sync_data, link, rename, sync_folder };

struct test_hook_set {
    // Negative: no limit. Otherwise the number of further start_thread calls (platform/threads.h)
    // that may succeed; once it is down to 0 every call fails as if the system had run out of
    // threads.
    int thread_start_budget = -1;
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
    // Negative: no limit. Otherwise the number of further journal syncs (sync_journal, after a
    // record's bytes were written) and of folder syncs after a journal's link or removal
    // (platform/journal_file.h) that may succeed; then each one fails, as a failing disk's would.
    int journal_syncs_left = -1;
    int journal_folder_syncs_left = -1;
    // Counts the steps refused through a budget of this set or of Ostrel's own (ostrel/
    // test_hooks.h), so a test can act at a given distance after the fault.
    int faults_fired = 0;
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
inline bool refused_by(int& budget) {
    const bool refused = budget == 0;
    if (budget > 0) --budget;
    if (refused) ++test_hooks.faults_fired;
    return refused;
}
// One step of a budget spent without a refusal check (the step was checked before it ran).
inline void spend(int& budget) {
    if (budget > 0) --budget;
}
#endif

}  // namespace varnix_ostrel::platform
