// SPDX-License-Identifier: MIT
// The tools' own reasons and the reason line; the system's texts come from posix/ or win32/.
#include "platform/error_text.h"

#include "platform/file_stream.h"
#include "platform/shown_text.h"

namespace varnix_ostrel::platform {

// The system's text for one of its error numbers (> 0), or for a folder where a file was wanted
// (-1); from the system's folder.
std::string system_reason_text(int error);

std::string reason_text(int reason) {
    switch (reason) {
        case REASON_NONE:
            return "the system gave no reason";
        case REASON_IS_DIRECTORY:
            return system_reason_text(-1);
        case REASON_NOT_REGULAR:
            return "not a regular file";
        case REASON_IN_USE:
            return "the file is in use by another program";
        case REASON_EMPTY:
            return "the file is empty";
        case REASON_HOLES:
            return "the file has holes, and this file system cannot reserve their space";
        default:
            break;
    }
    if (reason > 0) return system_reason_text(reason);
    return "the system gave no reason";
}

void write_reason(const char* program, const char* name, const char* reason, std::FILE* to) {
    std::string line = program != nullptr ? program : "";
    line += ": ";
    line += shown_text(to, name != nullptr ? name : "");
    line += ": ";
    line += reason != nullptr ? reason : "";
    line += '\n';
    write_text(to, line.c_str());
}

void write_reason(const char* program, const char* name, int reason, std::FILE* to) {
    write_reason(program, name, reason_text(reason).c_str(), to);
}

}  // namespace varnix_ostrel::platform
