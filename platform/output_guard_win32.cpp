// SPDX-License-Identifier: MIT
// Win32 output guard: records nothing yet. The C runtime opens the output without sharing the
// right to delete it, so no other handle, the console handler's included, can remove the file
// while the stream holds it open; a Ctrl-C therefore ends the run as before and leaves what was
// written. Removing it needs the output opened with FILE_SHARE_DELETE, then marked for deletion
// through a handle of its own (SetFileInformationByHandle, FileDispositionInfo).
#include "platform/output_guard.h"

namespace varnix_ostrel::platform {

bool guard_output(std::FILE*, const char*) {
    return false;
}

void drop_output_guard() {}

void remove_guarded_output() {}

}  // namespace varnix_ostrel::platform
