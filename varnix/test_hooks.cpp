// SPDX-License-Identifier: MIT
// The one instance of varnix's test controls, at their defaults; see test_hooks.h.
#include "varnix/test_hooks.h"

varnix_test_hook_set varnix_test_hooks;
