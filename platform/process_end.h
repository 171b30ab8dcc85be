// SPDX-License-Identifier: MIT
// The end of a tool's (or a test program's) process once its own work is done and every thread
// it started has been joined.
#pragma once

#include "platform/platform_namespace.h"

namespace varnix_ostrel::platform {

// Ends the process with `status` after writing out what the C streams still hold. POSIX: exit,
// with everything it runs. Windows: the process ends at once (TerminateProcess on itself), so
// no exit-time code of the system or of the libraries runs: ExitProcess would first stop every
// other thread wherever it is (a thread of a library still waiting, one of ours that has
// returned but is still being taken down), and then run that code beside what they left; under
// wine, whose exit also runs the Unix libraries' exit-time code, a thread still being taken down
// then faults, and the process that did its work ends by a crash. The program's own exit-time
// code (atexit, the destructors of statics) does not run either: nothing of the tools needs it
// once the streams are written out.
[[noreturn]] void end_process(int status);

}  // namespace varnix_ostrel::platform
