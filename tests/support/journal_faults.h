// SPDX-License-Identifier: MIT
// The journal's failing disk (platform/test_hooks.h) put away: every budget of the journal file's
// calls back to no limit, so a run after a fault test meets a sound disk.
#pragma once

#include "platform/test_hooks.h"

inline void clear_journal_faults() {
    platform::test_hooks.journal_writes_left = -1;
    platform::test_hooks.journal_syncs_left = -1;
    platform::test_hooks.view_syncs_left = -1;
    platform::test_hooks.journal_folder_syncs_left = -1;
}
