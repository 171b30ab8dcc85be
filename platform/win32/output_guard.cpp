// SPDX-License-Identifier: MIT
// Win32 output guard: a second handle of the opened output, with the right to delete it, taken
// from the stream's own handle; the removal marks that file for deletion through it, so it is
// the file this run opened whatever its name leads to by then. The system deletes it once its
// last handle closes, at the latest when the process ends.
#include "platform/output_guard.h"

#include <io.h>
#include <windows.h>

#include <atomic>

#include "platform/signals.h"

namespace varnix_ostrel::platform {

namespace {

HANDLE delete_handle = INVALID_HANDLE_VALUE;
// Set once the handle is in place, cleared before it is changed. The console handler runs on a
// thread of its own, so whoever clears it first, that handler or the main thread, owns the
// handle from then on.
std::atomic<bool> armed{false};

}  // namespace

bool guard_output(std::FILE* out, const char*) {
    drop_output_guard();
    const HANDLE stream_handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out)));
    // "NUL", "CON" and named pipes are no disk files; a directory never opens for writing, but
    // is refused as well.
    if (stream_handle == INVALID_HANDLE_VALUE || GetFileType(stream_handle) != FILE_TYPE_DISK) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(stream_handle, &info) == 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return false;
    }
    // Reopened from the handle, not from the name, so it is the same file even if the name was
    // replaced in between. Every sharing is granted, as the stream's handle keeps writing; this
    // fails where the stream's handle does not share deleting, or the user may not delete.
    const HANDLE own = ReOpenFile(stream_handle, DELETE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (own == INVALID_HANDLE_VALUE) return false;
    delete_handle = own;
    armed.store(true);
    register_output_removal(remove_guarded_output);
    return true;
}

void drop_output_guard() {
    unregister_output_removal();
    if (!armed.exchange(false)) return;
    CloseHandle(delete_handle);
    delete_handle = INVALID_HANDLE_VALUE;
}

void remove_guarded_output() {
    if (!armed.exchange(false)) return;
    const DWORD saved_error = GetLastError();
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = TRUE;
    SetFileInformationByHandle(delete_handle, FileDispositionInfo, &disposition,
                               sizeof disposition);
    // The mark stays on the file when this handle closes; the stream's handle, still open,
    // decides when the deletion happens.
    CloseHandle(delete_handle);
    delete_handle = INVALID_HANDLE_VALUE;
    SetLastError(saved_error);
}

}  // namespace varnix_ostrel::platform
