// SPDX-License-Identifier: MIT
// Win32 streams by name through _wfopen (an output for writing through CreateFileW, so that it
// can be deleted while open), and text on a console through WriteConsoleW.
#include "platform/file_stream.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "platform/win32/wide_text.h"

namespace varnix_ostrel::platform {

namespace {

// What _wfopen "wb" does (write access, reading and writing shared, created or truncated), with
// deleting shared too: the output guard removes a half-written output through a handle of its
// own while this one is open. Not inherited, so that no child keeps a file marked for deletion
// alive after the run.
std::FILE* open_for_writing(const char* name) {
    const HANDLE handle = CreateFileW(wide_path(name).c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd == -1) {
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* stream = _fdopen(fd, "wb");
    if (stream == nullptr) _close(fd);  // closes the handle too
    return stream;
}

}  // namespace

std::FILE* open_file_stream(const char* name, const char* mode) {
    if (name == nullptr || mode == nullptr) return nullptr;
    if (std::strcmp(mode, "wb") == 0) return open_for_writing(name);
    const std::wstring wide_mode = wide_from_utf8(mode);
    return _wfopen(wide_path(name).c_str(), wide_mode.c_str());
}

std::FILE* open_output_stream(const char* name, std::FILE* /*model*/, bool& created) {
    created = false;
    return open_for_writing(name);
}

bool names_standard_output(const char* /*name*/) {
    return false;
}

bool names_standard_error(const char* /*name*/) {
    return false;
}

std::FILE* standard_output_stream() {
    return nullptr;
}

bool make_durable(std::FILE* stream, const char* /*name*/, bool /*new_entry*/) {
    if (std::fflush(stream) != 0) return false;
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (handle == INVALID_HANDLE_VALUE) return false;
    if (GetFileType(handle) != FILE_TYPE_DISK) return true;
    return FlushFileBuffers(handle) != 0;
}

bool is_terminal(std::FILE* stream) {
    DWORD mode;
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

void write_standard_error(const char* bytes, std::size_t n) {
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr)
        (void)WriteFile(handle, bytes, static_cast<DWORD>(n), &written, nullptr);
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

bool names_standard_input(const char* /*name*/) {
    return false;
}

}  // namespace varnix_ostrel::platform
