// SPDX-License-Identifier: MIT
// POSIX error numbers and their texts: errno and strerror.
#include "platform/error_text.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace varnix_ostrel::platform {

std::string system_reason_text(int error);

int last_error() {
    return errno;
}

void clear_last_error() {
    errno = 0;
}

// -1 stands for the folder where a file was wanted: EISDIR says just that.
std::string system_reason_text(int error) {
    if (error == -1) error = EISDIR;
    char buffer[256] = {};
    // The GNU strerror_r may return a static text instead of filling the buffer; the POSIX one
    // fills it and returns 0.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    return text != nullptr ? text : "";
#else
    if (::strerror_r(error, buffer, sizeof buffer) != 0) return "error " + std::to_string(error);
    return buffer;
#endif
}

}  // namespace varnix_ostrel::platform
