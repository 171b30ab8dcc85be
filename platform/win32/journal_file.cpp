// SPDX-License-Identifier: MIT
// Win32 implementation of the journal file: CreateFileW with CREATE_NEW, SetFileInformationByHandle
// for the reservation, WriteFile and ReadFile at offsets, FlushFileBuffers, DeleteFileW (Windows
// has no folder sync), GetFinalPathNameByHandleW, FindFirstFileW, FlushViewOfFile.
#include "platform/journal_file.h"

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/test_hooks.h"
#include "platform/win32/wide_text.h"

namespace varnix_ostrel::platform {

namespace {

HANDLE handle_of(const journal_handle& h) {
    return reinterpret_cast<HANDLE>(h.file);
}

OVERLAPPED at(std::uint64_t offset) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}

// All `length` bytes at `offset` through ReadFile or WriteFile, a gigabyte at most a call,
// resumed after a short transfer; false on an error or the end of the file.
template <typename Byte, typename Transfer>
bool whole_transfer(HANDLE file, std::uint64_t offset, Byte* p, std::size_t length,
                    Transfer transfer) {
    while (length > 0) {
        OVERLAPPED o = at(offset);
        const DWORD want = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
        DWORD n = 0;
        if (transfer(file, p, want, &n, &o) == 0 || n == 0) return false;
        p += n;
        offset += n;
        length -= n;
    }
    return true;
}

// A file system that leaves a new file's length unallocated (wine's, on Linux; NTFS allocates a
// file that is not sparse at once) would let a record write fail later on a full disk: there the
// whole length is written with zeros now, so the disk's room is taken while nothing has moved.
bool allocate_length(HANDLE f, std::uint64_t size) {
    FILE_STANDARD_INFO standard{};
    if (GetFileInformationByHandleEx(f, FileStandardInfo, &standard, sizeof standard) != 0 &&
        static_cast<std::uint64_t>(standard.AllocationSize.QuadPart) >= size)
        return true;
    static const std::uint8_t zeros[64 * 1024] = {};
    for (std::uint64_t offset = 0; offset < size;) {
        OVERLAPPED o = at(offset);
        const std::uint64_t left = size - offset;
        const DWORD want = left < sizeof zeros ? static_cast<DWORD>(left) : DWORD{sizeof zeros};
        DWORD n = 0;
        if (WriteFile(f, zeros, want, &n, &o) == 0 || n == 0) return false;
        offset += n;
    }
    return true;
}

}  // namespace

journal_create create_journal_file(const std::string& path, std::uint64_t size, const void* head,
                                   std::size_t head_length, journal_handle& h, bool publish) {
    if (h.file != -1) return journal_create::refused;
    const std::wstring name = wide_path(path.c_str());
    if (GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES) return journal_create::exists;
    const std::wstring temp = wide_path((path + ".new").c_str());
    DeleteFileW(temp.c_str());  // left by a run that ended while making it
    HANDLE f = CreateFileW(temp.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return journal_create::refused;
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    // The header through the handle, not write_journal_at: a test's budget of record writes
    // (platform/test_hooks.h) counts records alone.
    bool ok = SetFilePointerEx(f, end, nullptr, FILE_BEGIN) != 0 && SetEndOfFile(f) != 0 &&
              allocate_length(f, size) &&
              whole_transfer(f, 0, static_cast<const std::uint8_t*>(head), head_length, WriteFile);
    if (ok && !publish) {
        h.file = reinterpret_cast<std::intptr_t>(f);
        return journal_create::created;
    }
    if (ok) ok = FlushFileBuffers(f) != 0;
    bool exists = false;
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken: exclusive.
    if (ok && MoveFileExW(temp.c_str(), name.c_str(), MOVEFILE_WRITE_THROUGH) == 0) {
        const DWORD e = GetLastError();
        exists = e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS;
        ok = false;
    }
    if (!ok) {
        CloseHandle(f);
        DeleteFileW(temp.c_str());
        return exists ? journal_create::exists : journal_create::refused;
    }
    h.file = reinterpret_cast<std::intptr_t>(f);
    return journal_create::created;
}

bool publish_journal_file(const std::string& path, const journal_handle& h) {
    if (h.file == -1 || refused_by(test_hooks.journal_syncs_left)) return false;
    if (FlushFileBuffers(handle_of(h)) == 0) return false;
    const std::wstring name = wide_path(path.c_str());
    const std::wstring temp = wide_path((path + ".new").c_str());
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
    return MoveFileExW(temp.c_str(), name.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
}

journal_open open_journal_file(const std::string& path, journal_handle& h) {
    if (h.file != -1) return journal_open::failed;
    const std::wstring name = wide_path(path.c_str());
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD e = GetLastError();
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? journal_open::missing
                                                                      : journal_open::failed;
    }
    // A folder or a reparse point (a link) in its place is never followed.
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        return journal_open::not_regular;
    // Shared with nobody but a deletion, so the run that opened it holds it, and may remove it
    // before it lets go.
    HANDLE f =
        CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (f == INVALID_HANDLE_VALUE) return journal_open::failed;
    if (GetFileType(f) != FILE_TYPE_DISK) {
        CloseHandle(f);
        return journal_open::not_regular;
    }
    h.file = reinterpret_cast<std::intptr_t>(f);
    return journal_open::opened;
}

bool journal_trusted(const journal_handle& h, const mapped_file* file) {
    (void)h;
    (void)file;
    return true;
}

bool hold_journal(const journal_handle& h) {
    return h.file != -1;
}

bool journal_held_elsewhere(const std::string& path) {
    const std::wstring name = wide_path(path.c_str());
    HANDLE f = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
        CloseHandle(f);
        return false;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION;
}

bool write_journal_at(const journal_handle& h, std::uint64_t offset, const void* data,
                      std::size_t length) {
    if (refused_by(test_hooks.journal_writes_left)) return false;
    return whole_transfer(handle_of(h), offset, static_cast<const std::uint8_t*>(data), length,
                          WriteFile);
}

bool read_journal_at(const journal_handle& h, std::uint64_t offset, void* data,
                     std::size_t length) {
    return whole_transfer(handle_of(h), offset, static_cast<std::uint8_t*>(data), length, ReadFile);
}

bool journal_file_size(const journal_handle& h, std::uint64_t& size) {
    LARGE_INTEGER s;
    if (GetFileSizeEx(handle_of(h), &s) == 0 || s.QuadPart < 0) return false;
    size = static_cast<std::uint64_t>(s.QuadPart);
    return true;
}

bool sync_journal(const journal_handle& h) {
    if (h.file == -1 || refused_by(test_hooks.journal_syncs_left)) return false;
    return FlushFileBuffers(handle_of(h)) != 0;
}

void close_journal_file(journal_handle& h) {
    if (h.file != -1) CloseHandle(handle_of(h));
    h.file = -1;
}

bool journal_exists(const std::string& path) {
    const std::wstring name = wide_path(path.c_str());
    return GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool remove_journal_file(const std::string& path, bool durably) {
    (void)durably;  // no folder sync here
    // Windows has no way to sync a folder: the removal is durable when the system says so.
    const std::wstring name = wide_path(path.c_str());
    return DeleteFileW(name.c_str()) != 0;
}

bool resolve_file_place(const char* path, std::string& folder, std::string& name) {
    if (path == nullptr) return false;
    const std::wstring wide = wide_path(path);
    HANDLE f = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    wchar_t buffer[32768];
    const DWORD n = GetFinalPathNameByHandleW(f, buffer, 32768, FILE_NAME_NORMALIZED);
    CloseHandle(f);
    if (n == 0 || n >= 32768) return false;
    std::string whole = utf8_from_wide(buffer, n);
    if (whole.rfind("\\\\?\\", 0) == 0 && whole.rfind("\\\\?\\UNC\\", 0) != 0) whole.erase(0, 4);
    const std::size_t slash = whole.find_last_of('\\');
    if (slash == std::string::npos) return false;
    folder = whole.substr(0, slash);
    name = whole.substr(slash + 1);
    return !name.empty();
}

std::size_t longest_name_in(const std::string& folder) {
    (void)folder;
    return 255;
}

std::string state_folder(const char* xdg_state_home, const char* home, bool create) {
    (void)xdg_state_home;
    (void)home;
    const wchar_t* base = _wgetenv(L"LOCALAPPDATA");
    if (base == nullptr || base[0] == 0) return {};
    std::wstring folder = std::wstring(base) + L"\\ostrel";
    if (create && CreateDirectoryW(folder.c_str(), nullptr) == 0 &&
        GetLastError() != ERROR_ALREADY_EXISTS)
        return {};
    return utf8_from_wide(folder.c_str(), folder.size());
}

std::vector<std::string> names_ending_with(const std::string& folder, const std::string& suffix) {
    std::vector<std::string> names;
    const std::wstring pattern = wide_path((folder + "\\*").c_str());
    WIN32_FIND_DATAW d;
    HANDLE f = FindFirstFileW(pattern.c_str(), &d);
    if (f == INVALID_HANDLE_VALUE) return names;
    do {
        const std::string n = utf8_from_wide(d.cFileName, wcslen(d.cFileName));
        if (n.size() > suffix.size() &&
            n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(n);
    } while (FindNextFileW(f, &d) != 0);
    FindClose(f);
    return names;
}

char path_separator() {
    return '\\';
}

void file_ids(const mapped_file& mf, std::uint64_t& device, std::uint64_t& inode) {
    BY_HANDLE_FILE_INFORMATION info;
    device = 0;
    inode = 0;
    if (GetFileInformationByHandle(reinterpret_cast<HANDLE>(mf.file), &info) == 0) return;
    device = info.dwVolumeSerialNumber;
    inode = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
}

void identify_file(const mapped_file& mf, file_identity& id) {
    id = file_identity{};
    const HANDLE f = reinterpret_cast<HANDLE>(mf.file);
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(f, &info) == 0) return;
    id.volume = info.dwVolumeSerialNumber;
    id.device = info.dwVolumeSerialNumber;
    id.inode = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    // FAT and exFAT give file indexes that a remount may change.
    wchar_t fs_name[MAX_PATH + 1] = {};
    if (GetVolumeInformationByHandleW(f, nullptr, 0, nullptr, nullptr, nullptr, fs_name,
                                      MAX_PATH + 1) != 0) {
        const std::wstring type(fs_name);
        id.inode_unstable = type == L"FAT" || type == L"FAT32" || type == L"exFAT";
    }
}

bool sync_view_range(const mapped_file& mf, const file_view& v, std::uint64_t offset,
                     std::size_t length) {
    if (!view_holds(v, offset, length) || refused_by(test_hooks.view_syncs_left)) return false;
    if (length == 0) return true;
    if (FlushViewOfFile(v.data + (offset - v.offset), length) == 0) return false;
    return FlushFileBuffers(reinterpret_cast<HANDLE>(mf.file)) != 0;
}

bool start_view_write_back(const mapped_file& mf, const file_view& v, std::uint64_t offset,
                           std::size_t length) {
    (void)mf;
    if (!view_holds(v, offset, length)) return false;
    if (length == 0) return true;
    // The pages go to the system's file cache and on to the storage; without FlushFileBuffers
    // nothing waits for the storage to hold them.
    return FlushViewOfFile(v.data + (offset - v.offset), length) != 0;
}

}  // namespace varnix_ostrel::platform
