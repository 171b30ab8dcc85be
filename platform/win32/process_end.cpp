// SPDX-License-Identifier: MIT
// Win32 end of a process: the C streams written out, then the process ended at once.
#include "platform/process_end.h"

#include <windows.h>

#include <cstdio>

namespace varnix_ostrel::platform {

// The C++ standard streams are synchronised with the C ones (the tools never turn that off), so
// they keep no bytes of their own that the flush below would miss.
void end_process(int status) {
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    ExitProcess(static_cast<UINT>(status));  // not reached: the call above ends this thread too
}

}  // namespace varnix_ostrel::platform
