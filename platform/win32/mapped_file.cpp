// SPDX-License-Identifier: MIT
// Win32 implementation of the mapped-file steps: CreateFileW with no sharing, CreateFileMappingA,
// MapViewOfFile of parts of the file, GetFileSize, FlushViewOfFile, UnmapViewOfFile,
// FlushFileBuffers and CloseHandle; a named mutex that tells a live holder from one that is gone;
// the allocated ranges and the volume's free space for a file with holes.
#include "platform/mapped_file.h"

#include <windows.h>
#include <winioctl.h>

#include <cstddef>
#include <cwchar>
#include <limits>

#include "platform/error_text.h"
#include "platform/signals.h"
#include "platform/win32/mapped_views.h"
#include "platform/win32/wide_text.h"

namespace varnix_ostrel::platform {

namespace {

HANDLE file_handle(const mapped_file& mf) {
    return reinterpret_cast<HANDLE>(mf.file);
}

HANDLE mapping_handle(const mapped_file& mf) {
    return reinterpret_cast<HANDLE>(mf.mapping);
}

constexpr DWORD lock_wait_step_ms = 10;
constexpr DWORD lock_wait_ms = 2000;

// The name of the mutex that the run holding a file owns: from the file's volume and index, so
// every link of the file has the one name. A mutex whose owner ends is abandoned at once, while
// the file's handle may stay a moment longer: that tells a live holder from one that is gone.
bool holder_name(HANDLE file, std::wstring& name) {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(file, &info) == 0) return false;
    static constexpr wchar_t digits[] = L"0123456789abcdef";
    name = L"Local\\ostrel-run";
    for (const DWORD v : {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow}) {
        name += L'-';
        for (int shift = 28; shift >= 0; shift -= 4) name += digits[(v >> shift) & 15];
    }
    return true;
}

// Whether a live run holds the file at `path`: its mutex exists and is owned. Opening for the
// attributes alone is allowed whatever the holder shares.
bool held_by_live_run(const std::wstring& path) {
    const HANDLE f = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    std::wstring name;
    const bool named = holder_name(f, name);
    CloseHandle(f);
    if (!named) return false;
    const HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
    if (m == nullptr) return false;  // no run's: another program, or a holder long gone
    const DWORD w = WaitForSingleObject(m, 0);
    if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) ReleaseMutex(m);
    CloseHandle(m);
    return w == WAIT_TIMEOUT;
}

// The mutex of the open file `file`, owned by this thread (which closes the file too); 0 when it
// cannot be had, which only leaves a second run waiting before it is refused.
std::intptr_t own_holder_mutex(HANDLE file) {
    std::wstring name;
    if (!holder_name(file, name)) return 0;
    const HANDLE m = CreateMutexW(nullptr, TRUE, name.c_str());
    if (m == nullptr) return 0;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        // Left by a holder that is gone (abandoned), or looked at by a run just now.
        const DWORD w = WaitForSingleObject(m, 0);
        if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
            CloseHandle(m);
            return 0;
        }
    }
    return reinterpret_cast<std::intptr_t>(m);
}

// The bytes of [0, length) that have no clusters on the volume: the holes of a sparse file, each
// of which a write through the view has to fill. From the file's allocated ranges where the file
// system lists them; else (wine, FAT) from what the file occupies as a whole. False when neither
// can be learnt.
bool unallocated_bytes(HANDLE file, std::uint64_t length, std::uint64_t& holes) {
    FILE_ALLOCATED_RANGE_BUFFER query{};
    query.FileOffset.QuadPart = 0;
    query.Length.QuadPart = static_cast<LONGLONG>(length);
    FILE_ALLOCATED_RANGE_BUFFER ranges[64];
    std::uint64_t allocated = 0;
    for (;;) {
        DWORD got = 0;
        const BOOL whole = DeviceIoControl(file, FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query,
                                           ranges, sizeof ranges, &got, nullptr);
        if (whole == 0 && GetLastError() != ERROR_MORE_DATA) break;
        const DWORD count = got / sizeof ranges[0];
        for (DWORD i = 0; i < count; ++i)
            allocated += static_cast<std::uint64_t>(ranges[i].Length.QuadPart);
        if (whole != 0 || count == 0) {
            holes = allocated < length ? length - allocated : 0;
            return true;
        }
        // Asks again from the end of the last range listed.
        const FILE_ALLOCATED_RANGE_BUFFER& last = ranges[count - 1];
        const LONGLONG next = last.FileOffset.QuadPart + last.Length.QuadPart;
        query.Length.QuadPart = static_cast<LONGLONG>(length) - next;
        query.FileOffset.QuadPart = next;
        if (query.Length.QuadPart <= 0) {
            holes = allocated < length ? length - allocated : 0;
            return true;
        }
    }
    FILE_STANDARD_INFO standard{};
    if (GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) == 0)
        return false;
    const auto occupied = static_cast<std::uint64_t>(standard.AllocationSize.QuadPart);
    holes = occupied < length ? length - occupied : 0;
    return true;
}

// The bytes this user may still write on the volume that holds `file`.
bool free_bytes_beside(HANDLE file, std::uint64_t& free) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetFinalPathNameByHandleW(
            file, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
        if (n == 0) return false;
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(n + 1);
    }
    // The volume's root (a mount point's folder included); else the file's own folder, which the
    // call takes as well.
    std::wstring where(path.size() + 1, L'\0');
    if (GetVolumePathNameW(path.c_str(), where.data(), static_cast<DWORD>(where.size())) != 0) {
        where.resize(std::wcslen(where.c_str()));
    } else {
        const std::size_t cut = path.find_last_of(L'\\');
        if (cut == std::wstring::npos) return false;
        where = path.substr(0, cut + 1);
    }
    ULARGE_INTEGER available{};
    if (GetDiskFreeSpaceExW(where.c_str(), &available, nullptr, nullptr) == 0) return false;
    free = available.QuadPart;
    return true;
}

// A write through the view into a hole that the volume has no room for fails as a fault half
// way through the file (under wine an access violation, on Windows an in-page error), leaving it
// half transformed: such a file is refused before anything is touched. Free space is not a
// reservation (another program may take it meanwhile); the fault guard covers what is left.
bool volume_can_fill(HANDLE file, std::uint64_t length) {
    std::uint64_t holes = 0;
    if (!unallocated_bytes(file, length, holes)) return false;
    if (holes == 0) return true;
    std::uint64_t free = 0;
    return free_bytes_beside(file, free) && holes <= free;
}

}  // namespace

// The record's "no file" value -1 is INVALID_HANDLE_VALUE, so a failed open leaves it as it was.
bool open_exclusive(const char* path, mapped_file& mf) {
    if (path == nullptr || mf.file != -1) return false;
    // Share mode 0: while the handle is open nobody else may open the file, not even to read.
    // The wide call with the UTF-16 name: the ANSI one would turn what the code page lacks
    // into '?'.
    // A process ended while it held the file lets go of its handle a moment later: wait a while
    // for a file that is in use, at once no more once a handled signal has come.
    const std::wstring name = wide_path(path);
    HANDLE h = INVALID_HANDLE_VALUE;
    for (DWORD waited = 0;; waited += lock_wait_step_ms) {
        h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) break;
        const DWORD error = GetLastError();
        if ((error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) ||
            waited >= lock_wait_ms || stop_requested() || held_by_live_run(name)) {
            mf.error = static_cast<int>(error);
            // A folder is refused as access denied: the plain reason instead.
            const DWORD attributes = GetFileAttributesW(name.c_str());
            if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
                (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                mf.error = REASON_IS_DIRECTORY;
            return false;
        }
        Sleep(lock_wait_step_ms);
    }
    // Devices (NUL, CON, COM1, a pipe) open too; only a file on a disk can be mapped and kept.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        mf.error = REASON_NOT_REGULAR;
        return false;
    }
    mf.file = reinterpret_cast<std::intptr_t>(h);
    mf.holder = own_holder_mutex(h);
    return true;
}

bool create_mapping(mapped_file& mf) {
    if (mf.file == -1 || mf.mapping != 0) return false;
    // Size 0 and 0: the whole file at its present length. An empty file is refused here.
    const HANDLE m = CreateFileMappingA(file_handle(mf), nullptr, PAGE_READWRITE, 0, 0, nullptr);
    if (m == nullptr) {
        // The system's code for an empty file (ERROR_FILE_INVALID) speaks of a volume changed
        // from outside; the plain reason instead.
        mf.error = static_cast<int>(GetLastError());
        LARGE_INTEGER size{};
        if (GetFileSizeEx(file_handle(mf), &size) != 0 && size.QuadPart == 0)
            mf.error = REASON_EMPTY;
        return false;
    }
    // The high word too: lengths are 64-bit here, the low word alone would cut them at 4 GiB.
    DWORD high = 0;
    const DWORD low = GetFileSize(file_handle(mf), &high);
    if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
        mf.error = static_cast<int>(GetLastError());
        CloseHandle(m);
        return false;
    }
    const std::uint64_t length = (std::uint64_t{high} << 32) | low;
    if (length == 0 || !volume_can_fill(file_handle(mf), length)) {
        CloseHandle(m);
        // The holes need more than the volume has free: the system's own "disk full".
        mf.error = length == 0 ? REASON_EMPTY : static_cast<int>(ERROR_DISK_FULL);
        return false;
    }
    mf.length = length;
    mf.mapping = reinterpret_cast<std::intptr_t>(m);
    return true;
}

std::uint64_t file_length(const mapped_file& mf) {
    return mf.length;
}

bool still_whole(const mapped_file& mf) {
    LARGE_INTEGER size{};
    return GetFileSizeEx(file_handle(mf), &size) != 0 && size.QuadPart >= 0 &&
           static_cast<std::uint64_t>(size.QuadPart) >= mf.length;
}

std::size_t view_alignment() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwAllocationGranularity >= 4096 ? info.dwAllocationGranularity : 65536;
}

bool map_part(const mapped_file& mf, std::uint64_t offset, std::size_t length, file_view& v) {
    if (mf.mapping == 0 || v.data != nullptr || length == 0 || offset >= mf.length ||
        length > mf.length - offset)
        return false;
    // A view must begin at a multiple of the allocation granularity.
    const std::uint64_t start = offset - offset % view_alignment();
    const std::uint64_t span = offset - start + length;
    if (span > std::numeric_limits<std::size_t>::max()) return false;
    void* base =
        MapViewOfFile(mapping_handle(mf), FILE_MAP_ALL_ACCESS, static_cast<DWORD>(start >> 32),
                      static_cast<DWORD>(start), static_cast<SIZE_T>(span));
    if (base == nullptr) return false;
    note_mapped_view(base, static_cast<std::size_t>(span));
    v.base = static_cast<std::uint8_t*>(base);
    v.mapped = static_cast<std::size_t>(span);
    v.data = v.base + (offset - start);
    v.offset = offset;
    v.length = length;
    return true;
}

bool unmap_part(file_view& v) {
    if (v.data == nullptr) return false;
    // Handed to the system for writing while the view still exists; sync_file waits for them.
    if (FlushViewOfFile(v.base, 0) == 0) return false;
    if (UnmapViewOfFile(v.base) == 0) return false;
    forget_mapped_view(v.base);
    v = file_view{};
    return true;
}

bool unmap_part_in_background(file_view& v) {
    return unmap_part(v);
}

bool mark_changed_now(mapped_file& mf) {
    if (mf.file == -1) return false;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return SetFileTime(file_handle(mf), nullptr, nullptr, &now) != 0;
}

bool sync_file(mapped_file& mf) {
    if (mf.file == -1) return false;
    if (FlushFileBuffers(file_handle(mf)) != 0) return true;
    mf.error = static_cast<int>(GetLastError());
    return false;
}

bool close_mapping(mapped_file& mf) {
    if (mf.mapping == 0) return false;
    const HANDLE m = mapping_handle(mf);
    mf.mapping = 0;
    mf.length = 0;
    return CloseHandle(m) != 0;
}

bool close_file(mapped_file& mf) {
    if (mf.file == -1 || mf.mapping != 0) return false;
    const HANDLE h = file_handle(mf);
    mf.file = -1;
    if (mf.holder != 0) {
        const HANDLE m = reinterpret_cast<HANDLE>(mf.holder);
        mf.holder = 0;
        ReleaseMutex(m);
        CloseHandle(m);
    }
    // A handle that failed to close is not valid any more either; it is never retried.
    return CloseHandle(h) != 0;
}

}  // namespace varnix_ostrel::platform
