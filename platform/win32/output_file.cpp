// SPDX-License-Identifier: MIT
// Win32 outputs of output_file.h: a temporary file in the output's folder, marked for deletion
// from its creation on, so that a process that is killed (TerminateProcess, a closed console,
// the end of a session) leaves nothing; at the end its data is flushed, the mark cleared and the
// file moved over the output with replacing and write-through. Windows has no names of open
// descriptors of the kind POSIX has, and no folder to sync.
#include "platform/output_file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "platform/file_stream.h"
#include "platform/output_guard.h"
#include "platform/test_hooks.h"
#include "platform/win32/wide_text.h"

namespace varnix_ostrel::platform {

namespace {

constexpr const char hidden_suffix[] = ".varnix-tmp";
constexpr std::size_t hidden_digits = 12;
constexpr std::size_t base_room = 200;  // in UTF-8 bytes: the name stays well under 255 characters

bool step(output_step s) {
    if (test_hooks.before_output_step == nullptr || test_hooks.before_output_step(s)) return true;
    SetLastError(ERROR_WRITE_FAULT);
    return false;
}

// Where a name's last component starts: after the last slash, backslash or drive colon.
std::size_t base_start(const std::string& name) {
    const std::string::size_type cut = name.find_last_of("/\\:");
    return cut == std::string::npos ? 0 : cut + 1;
}

// A base cut to fit without splitting a UTF-8 sequence.
std::string cut_base(const std::string& base) {
    if (base.size() <= base_room) return base;
    std::size_t end = base_room;
    while (end > 0 && (static_cast<unsigned char>(base[end]) & 0xC0) == 0x80) --end;
    return base.substr(0, end);
}

std::string hidden_name(const std::string& folder_part, const std::string& base) {
    static unsigned counter = 0;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const unsigned long long mix = (static_cast<unsigned long long>(GetCurrentProcessId()) << 32) ^
                                   static_cast<unsigned long long>(now.QuadPart) ^
                                   (static_cast<unsigned long long>(++counter) << 24);
    char digits[hidden_digits + 1];
    std::snprintf(digits, sizeof digits, "%012llx", mix & 0xFFFFFFFFFFFFull);
    return folder_part + "." + cut_base(base) + "." + digits + hidden_suffix;
}

bool mark_for_deletion(HANDLE handle, bool on) {
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = on ? TRUE : FALSE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

HANDLE handle_of(std::FILE* stream) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

// Temporary files of runs into the same output that ended before the swap without the system
// deleting them (a power cut): matched by the name's pattern, and held open by no one, since
// the open below shares nothing.
void remove_leftovers(const std::string& folder_part, const std::string& base) {
    const std::string pattern = folder_part + "." + cut_base(base) + ".*" + hidden_suffix;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(wide_path(pattern.c_str()).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    const std::size_t prefix_len = std::strlen(".") + cut_base(base).size() + 1;
    do {
        const std::string name = utf8_from_wide(found.cFileName, wcslen(found.cFileName));
        const std::size_t suffix_len = sizeof hidden_suffix - 1;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
            name.size() != prefix_len + hidden_digits + suffix_len) {
            continue;
        }
        bool digits = true;
        for (std::size_t i = 0; i < hidden_digits; ++i) {
            const char c = name[prefix_len + i];
            digits = digits && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        }
        if (!digits) continue;
        const HANDLE h = CreateFileW(wide_path((folder_part + name).c_str()).c_str(), DELETE, 0,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) continue;
        BY_HANDLE_FILE_INFORMATION info;
        if (GetFileInformationByHandle(h, &info) != 0 && info.nNumberOfLinks == 1 &&
            (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
            (void)mark_for_deletion(h, true);
        }
        CloseHandle(h);
    } while (FindNextFileW(search, &found) != 0);
    FindClose(search);
}

bool open_in_place(const char* name, std::FILE* model, output_file& out) {
    out.target = name;
    out.stream = open_output_stream(name, model, out.created);
    if (out.stream == nullptr) return false;
    out.way = output_way::in_place;
    (void)guard_output(out.stream, name);
    return true;
}

}  // namespace

int named_descriptor(const char* /*name*/) {
    return -1;
}

std::FILE* open_input_stream(const char* name) {
    return open_file_stream(name, "rb");
}

bool open_output(const char* name, std::FILE* model, output_file& out) {
    out = output_file{};
    if (name == nullptr) return false;
    const std::wstring wide = wide_path(name);
    // What the name holds now: only a disk file with no other names is swapped; "NUL", "CON",
    // pipes and files with hard links are written in place.
    const HANDLE existing =
        CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    bool exists = existing != INVALID_HANDLE_VALUE;
    if (!exists && GetLastError() != ERROR_FILE_NOT_FOUND) return open_in_place(name, model, out);
    if (exists) {
        BY_HANDLE_FILE_INFORMATION info;
        const bool disk_file = GetFileType(existing) == FILE_TYPE_DISK &&
                               GetFileInformationByHandle(existing, &info) != 0 &&
                               (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                               info.nNumberOfLinks == 1;
        CloseHandle(existing);
        if (!disk_file) return open_in_place(name, model, out);
        // What opening it for writing would refuse (a read-only file, say), the swap refuses
        // too; nothing is truncated.
        const HANDLE probe = CreateFileW(wide.c_str(), GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (probe == INVALID_HANDLE_VALUE) return false;
        CloseHandle(probe);
    }

    const std::string given = name;
    const std::string folder_part = given.substr(0, base_start(given));
    const std::string base = given.substr(base_start(given));
    if (base.empty()) return open_in_place(name, model, out);
    remove_leftovers(folder_part, base);

    HANDLE handle = INVALID_HANDLE_VALUE;
    std::string temp;
    for (int attempt = 0; attempt < 100 && handle == INVALID_HANDLE_VALUE; ++attempt) {
        temp = hidden_name(folder_part, base);
        // Not inherited, so that no child keeps the file alive after the run.
        handle = CreateFileW(wide_path(temp.c_str()).c_str(), GENERIC_WRITE | DELETE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (handle == INVALID_HANDLE_VALUE) {
        // A folder that may not be written in: the output in place, if it may be.
        if (GetLastError() == ERROR_ACCESS_DENIED) return open_in_place(name, model, out);
        return false;
    }
    // From here on the system deletes the file when its last handle closes, however the process
    // ends, until the mark is cleared at the swap.
    if (!mark_for_deletion(handle, true)) {
        CloseHandle(handle);
        (void)DeleteFileW(wide_path(temp.c_str()).c_str());
        return open_in_place(name, model, out);
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd == -1) {
        CloseHandle(handle);
        return false;
    }
    out.stream = _fdopen(fd, "wb");
    if (out.stream == nullptr) {
        _close(fd);
        return false;
    }
    out.way = output_way::swapped;
    out.target = given;
    out.temp = temp;
    out.created = !exists;
    return true;
}

bool finish_output(output_file& out) {
    if (out.stream == nullptr) return false;
    if (out.way != output_way::swapped) {
        bool ok = make_durable(out.stream, out.target.c_str(), out.created);
        drop_output_guard();
        ok = std::fclose(out.stream) == 0 && ok;
        out.stream = nullptr;
        return ok;
    }
    const HANDLE handle = handle_of(out.stream);
    bool ok = std::fflush(out.stream) == 0 && handle != INVALID_HANDLE_VALUE &&
              step(output_step::sync_data) && FlushFileBuffers(handle) != 0;
    if (ok) {
        ok = mark_for_deletion(handle, false);
        if (ok) {
            ok = step(output_step::rename) &&
                 MoveFileExW(wide_path(out.temp.c_str()).c_str(),
                             wide_path(out.target.c_str()).c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
            // Not moved: deleted again at the close below.
            if (!ok) (void)mark_for_deletion(handle, true);
        }
    }
    ok = std::fclose(out.stream) == 0 && ok;
    out.stream = nullptr;
    out.temp.clear();
    return ok;
}

void discard_output(output_file& out) {
    drop_output_guard();
    if (out.stream == nullptr) return;
    // A swapped output's file still bears its mark: the close deletes it.
    (void)std::fclose(out.stream);
    out.stream = nullptr;
    out.temp.clear();
}

}  // namespace varnix_ostrel::platform
