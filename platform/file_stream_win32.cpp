// SPDX-License-Identifier: MIT
// Win32 streams by name through _wfopen, and text on a console through WriteConsoleW.
#include "platform/file_stream.h"

// Apart from the header above, which comes first to show that it stands on its own.
#include <io.h>
#include <windows.h>

#include <string>

#include "platform/wide_text_win32.h"

namespace varnix_ostrel::platform {

std::FILE* open_file_stream(const char* name, const char* mode) {
    if (name == nullptr || mode == nullptr) return nullptr;
    const std::wstring wide_mode = wide_from_utf8(mode);
    return _wfopen(wide_path(name).c_str(), wide_mode.c_str());
}

void write_text(std::FILE* stream, const char* text) {
    if (text == nullptr) return;
    // What the stream holds already goes first, so the order on the console stays.
    std::fflush(stream);
    void* handle = reinterpret_cast<void*>(_get_osfhandle(_fileno(stream)));
    if (write_console_text(handle, text)) return;
    std::fputs(text, stream);
    std::fflush(stream);
}

}  // namespace varnix_ostrel::platform
