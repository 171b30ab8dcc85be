// SPDX-License-Identifier: MIT
// The one instance of the platform layer's test controls, at their defaults; see test_hooks.h.
#include "platform/test_hooks.h"

namespace varnix_ostrel::platform {

test_hook_set test_hooks;

}  // namespace varnix_ostrel::platform
