// SPDX-License-Identifier: MIT
// POSIX streams by name: the name's bytes go to the system as they are.
#include "platform/file_stream.h"

namespace varnix_ostrel::platform {

std::FILE* open_file_stream(const char* name, const char* mode) {
    return std::fopen(name, mode);
}

void write_text(std::FILE* stream, const char* text) {
    std::fputs(text, stream);
    std::fflush(stream);
}

}  // namespace varnix_ostrel::platform
