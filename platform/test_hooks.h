// SPDX-License-Identifier: MIT
// Every control that the tests hold over the platform layer, in one object. The product never
// changes it: at its defaults the layer behaves as it does without tests.
#pragma once

#include <cstddef>

#include "platform/platform_namespace.h"

namespace varnix_ostrel::platform {

struct test_hook_set {
    // Negative: no limit. Otherwise the number of further start_thread calls (platform/threads.h)
    // that may succeed; once it is down to 0 every call fails as if the system had run out of
    // threads.
    int thread_start_budget = -1;
    // Called by release_secret_memory after the wipe and before the pages are given back, with
    // the whole pages (p, size), so a test can see what was held there and that it is gone.
    void (*secret_released)(const void* p, std::size_t size) = nullptr;
    // Negative: no limit. Otherwise the number of further journal syncs (sync_journal, after a
    // record's bytes were written) and of folder syncs after a journal's link or removal
    // (platform/journal_file.h) that may succeed; then each one fails, as a failing disk's would.
    int journal_syncs_left = -1;
    int journal_folder_syncs_left = -1;
    // Counts the steps refused through a budget of this set or of Ostrel's own (ostrel/
    // test_hooks.h), so a test can act at a given distance after the fault.
    int faults_fired = 0;
};

extern test_hook_set test_hooks;

// A budget's next step: true when it is refused (the budget is at 0; counted in faults_fired).
inline bool refused_by_budget(int& budget) {
    const bool refused = budget == 0;
    if (budget > 0) --budget;
    if (refused) ++test_hooks.faults_fired;
    return refused;
}

}  // namespace varnix_ostrel::platform
