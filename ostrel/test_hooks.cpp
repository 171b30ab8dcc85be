// SPDX-License-Identifier: MIT
// The one instance of Ostrel's test controls, at their defaults; see test_hooks.h.
#include "ostrel/test_hooks.h"

ostrel_test_hook_set ostrel_test_hooks;
