// SPDX-License-Identifier: MIT
// The line a tool writes after a failure message: "tool: name: reason". On POSIX the reason is
// strerror's text for the error number, taken here from the C library and not from the tools; on
// Windows the system's text for the Win32 code the test names, when it names one.
#pragma once

#include <cstring>
#include <string>

#include "platform/error_text.h"

// The system's reason for a failure that is `posix_error` on POSIX and `windows_error` on
// Windows (0: the test does not know which code Windows gives; see reason_line_matches).
inline std::string system_reason(int posix_error, int windows_error = 0) {
#ifdef _WIN32
    (void)posix_error;
    return windows_error == 0 ? std::string() : varnix_ostrel::platform::reason_text(windows_error);
#else
    (void)windows_error;
    return std::strerror(posix_error);
#endif
}

inline std::string reason_line(const char* tool, const std::string& name,
                               const std::string& reason) {
    return std::string(tool) + ": " + name + ": " + reason + "\n";
}

// Whether `text` is exactly the reason line, or where the reason is unknown here (empty: a
// Windows code the test cannot name) a line that names the tool and the file and gives some
// reason.
inline bool reason_line_matches(const std::string& written, const char* tool,
                                const std::string& name, const std::string& reason) {
    // A text stream on Windows ends its lines with CR LF.
    std::string text;
    for (std::size_t i = 0; i < written.size(); ++i) {
        if (!(written[i] == '\r' && i + 1 < written.size() && written[i + 1] == '\n'))
            text += written[i];
    }
    if (!reason.empty()) return text == reason_line(tool, name, reason);
    const std::string head = std::string(tool) + ": " + name + ": ";
    return text.size() > head.size() + 1 && text.compare(0, head.size(), head) == 0 &&
           text.back() == '\n' && text.find('\n') == text.size() - 1;
}
