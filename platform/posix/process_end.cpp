// SPDX-License-Identifier: MIT
// POSIX end of a process: exit, which writes out the streams and runs the exit-time code.
#include "platform/process_end.h"

#include <cstdlib>

namespace varnix_ostrel::platform {

void end_process(int status) {
    std::exit(status);
}

}  // namespace varnix_ostrel::platform
