// SPDX-License-Identifier: MIT
// POSIX side of the process's arguments: they arrive as bytes and are used as they are.
#include "platform/command_line.h"

#include <cstring>

#include "platform/secure_wipe.h"

namespace varnix_ostrel::platform {

void take_process_arguments(int& /*argc*/, char**& /*argv*/) {}

void wipe_argument_text(char* text, std::size_t length) {
    secure_wipe(text, length);
}

bool key_bytes_of(const char* text, secret_text& bytes) {
    bytes.clear();
    if (text == nullptr) return true;
    const std::size_t length = std::strlen(text);
    if (!bytes.reserve(length)) return false;
    std::memcpy(bytes.data(), text, length);
    bytes.resize_within(length);
    return true;
}

const char* each_file_loop() {
    return "for f in *.txt; do ...; done";
}

}  // namespace varnix_ostrel::platform
