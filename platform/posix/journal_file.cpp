// SPDX-License-Identifier: MIT
// POSIX implementation of the journal file: open O_EXCL, fallocate, pwrite, pread, fdatasync,
// unlink and a folder fsync; realpath, pathconf, opendir; msync.
#include "platform/journal_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#if defined(__linux__)
#include <sys/vfs.h>
#else
#include <sys/mount.h>
#include <sys/param.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/folders.h"
#include "platform/signals.h"
#include "platform/test_hooks.h"

namespace varnix_ostrel::platform {

namespace {

int fd_of(const journal_handle& h) {
    return static_cast<int>(h.file);
}

bool make_folders(const std::string& path) {
    std::size_t at = 1;
    for (;;) {
        at = path.find('/', at);
        const std::string part = at == std::string::npos ? path : path.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (at == std::string::npos) return true;
        ++at;
    }
}

// All `length` bytes at `offset` through pread or pwrite, resumed after a short transfer or an
// interruption; false on an error or the end of the file.
template <typename Byte, typename Transfer>
bool whole_transfer(int fd, std::uint64_t offset, Byte* p, std::size_t length, Transfer transfer) {
    while (length > 0) {
        const ssize_t n = transfer(fd, p, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// Journals up to this size are written whole when made, larger ones reserved (fallocate).
constexpr std::uint64_t written_whole = 1024 * 1024;

bool fill_journal(int fd, std::uint64_t size) {
    static const std::uint8_t zeros[64 * 1024] = {};
    for (std::uint64_t at = 0; at < size;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof zeros, size - at));
        const ssize_t w = ::pwrite(fd, zeros, n, static_cast<off_t>(at));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        at += static_cast<std::uint64_t>(w);
    }
    return true;
}

// The journal's space: a small journal is written whole (zeros, the head comes after), so its
// blocks are data already and a record overwrites them: its sync then has no extents to convert,
// which on ext4 costs a commit of the file system's own journal. A larger one is reserved.
bool reserve_journal(int fd, std::uint64_t size) {
    if (size <= written_whole) return fill_journal(fd, size);
#if defined(__linux__)
    if (::fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0) return true;
    // Without a way to reserve, the length alone; a later write may still find the disk full,
    // which the run handles as a failed journal write.
    if (errno != EOPNOTSUPP && errno != ENOSYS) return false;
#endif
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

// Whether the temporary file of a journal is held by the run that is making it. A run killed
// while it made one lets go of it a moment after it has ended: waited for up to 2 seconds.
bool temporary_held(const std::string& temp) {
    for (int waits = 0;; ++waits) {
        const int fd = ::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        if (!held) return false;
        if (waits == 200 || stop_requested()) return true;
        const struct timespec step = {0, 10 * 1000000L};
        ::nanosleep(&step, nullptr);
    }
}

// For a file system without hard links (FAT, exFAT): the temporary name moved to `path`, never
// over a file of that name. Linux only (renameat2); elsewhere such a journal is refused.
bool rename_without_replacing(const std::string& from, const std::string& to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
#else
    (void)from;
    (void)to;
    return false;
#endif
}

// The folder of a journal synced, after its link or its removal.
bool sync_journal_folder(const std::string& path) {
    if (refused_by(test_hooks.journal_folder_syncs_left)) return false;
    return sync_folder(folder_of(path));
}

}  // namespace

journal_create create_journal_file(const std::string& path, std::uint64_t size, const void* head,
                                   std::size_t head_length, journal_handle& h, bool publish) {
    if (h.file != -1) return journal_create::refused;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return journal_create::exists;
    const std::string temp = path + ".new";
    int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        // Being made by a run right now (held), or left by one that ended while making it.
        if (temporary_held(temp)) return journal_create::exists;
        (void)::unlink(temp.c_str());
        fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
    }
    if (fd < 0) return journal_create::refused;
    journal_handle made;
    made.file = fd;
    // Held before its name appears: a run that finds it never takes it for a killed run's.
    // The header through the descriptor, not write_journal_at: a test's budget of record
    // writes (platform/test_hooks.h) counts records alone.
    bool ok = hold_journal(made) && reserve_journal(fd, size) &&
              whole_transfer(fd, 0, static_cast<const std::uint8_t*>(head), head_length, ::pwrite);
    if (ok && !publish) {
        h.file = fd;
        return journal_create::created;
    }
    if (ok) ok = ::fsync(fd) == 0;
    bool exists = false;
    if (ok && ::link(temp.c_str(), path.c_str()) != 0) {
        exists = errno == EEXIST;
        ok = false;
    }
    (void)::unlink(temp.c_str());
    // A name whose folder could not be synced may be lost in a power cut, but the journal still
    // guards against every other crash: removing it would guard against none.
    if (ok) (void)sync_journal_folder(path);
    if (!ok) {
        ::close(fd);
        if (!exists) (void)::unlink(path.c_str());
        return exists ? journal_create::exists : journal_create::refused;
    }
    h.file = fd;
    return journal_create::created;
}

bool publish_journal_file(const std::string& path, const journal_handle& h) {
    if (h.file == -1 || refused_by(test_hooks.journal_syncs_left)) return false;
    // fsync, not fdatasync: the file's size and blocks are new too.
    if (::fsync(fd_of(h)) != 0) return false;
    const std::string temp = path + ".new";
    if (::link(temp.c_str(), path.c_str()) == 0) {
        (void)::unlink(temp.c_str());
    } else if (errno == EEXIST || !rename_without_replacing(temp, path)) {
        return false;
    }
    // As in create_journal_file: a folder that cannot be synced leaves the journal in place.
    (void)sync_journal_folder(path);
    return true;
}

journal_open open_journal_file(const std::string& path, journal_handle& h) {
    if (h.file != -1) return journal_open::failed;
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0)
        return errno == ENOENT ? journal_open::missing : journal_open::failed;
    if (!S_ISREG(named.st_mode)) return journal_open::not_regular;
    // O_NONBLOCK: a FIFO swapped in since the lstat makes the open return at once.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENXIO || errno == EISDIR) return journal_open::not_regular;
        return errno == ENOENT ? journal_open::missing : journal_open::failed;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return journal_open::not_regular;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags != -1) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    h.file = fd;
    return journal_open::opened;
}

bool journal_trusted(const journal_handle& h, const mapped_file* file) {
    struct stat st {};
    if (::fstat(fd_of(h), &st) != 0) return false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    if (st.st_uid == ::geteuid()) return true;
    struct stat owner {};
    return file != nullptr && ::fstat(static_cast<int>(file->file), &owner) == 0 &&
           st.st_uid == owner.st_uid;
}

bool hold_journal(const journal_handle& h) {
    if (::flock(fd_of(h), LOCK_EX | LOCK_NB) == 0) return true;
    // A file system without flock: no hold to take.
    return errno != EWOULDBLOCK;
}

bool journal_held_elsewhere(const std::string&) {
    return false;
}

bool write_journal_at(const journal_handle& h, std::uint64_t offset, const void* data,
                      std::size_t length) {
    if (refused_by(test_hooks.journal_writes_left)) return false;
    return whole_transfer(fd_of(h), offset, static_cast<const std::uint8_t*>(data), length,
                          ::pwrite);
}

bool read_journal_at(const journal_handle& h, std::uint64_t offset, void* data,
                     std::size_t length) {
    return whole_transfer(fd_of(h), offset, static_cast<std::uint8_t*>(data), length, ::pread);
}

bool journal_file_size(const journal_handle& h, std::uint64_t& size) {
    struct stat st {};
    if (::fstat(fd_of(h), &st) != 0 || st.st_size < 0) return false;
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool sync_journal(const journal_handle& h) {
    if (h.file == -1) return false;
    if (refused_by(test_hooks.journal_syncs_left)) return false;
    return ::fdatasync(fd_of(h)) == 0;
}

void close_journal_file(journal_handle& h) {
    if (h.file != -1) ::close(fd_of(h));
    h.file = -1;
}

bool journal_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool remove_journal_file(const std::string& path, bool durably) {
    if (::unlink(path.c_str()) != 0) return false;
    return !durably || sync_journal_folder(path);
}

bool resolve_file_place(const char* path, std::string& folder, std::string& name) {
    if (path == nullptr) return false;
    char* full = ::realpath(path, nullptr);
    if (full == nullptr) return false;
    const std::string whole(full);
    std::free(full);
    const std::size_t slash = whole.rfind('/');
    if (slash == std::string::npos) return false;
    folder = slash == 0 ? "/" : whole.substr(0, slash);
    name = whole.substr(slash + 1);
    return !name.empty();
}

std::size_t longest_name_in(const std::string& folder) {
    const long n = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return n > 0 ? static_cast<std::size_t>(n) : 255;
}

std::string state_folder(const char* xdg, const char* home, bool create) {
    std::string folder;
    // The variable counts only as an absolute path.
    if (xdg != nullptr && xdg[0] == '/') {
        folder = std::string(xdg) + "/ostrel";
    } else {
        if (home == nullptr || home[0] != '/') return {};
        folder = std::string(home) + "/.local/state/ostrel";
    }
    if (create && !make_folders(folder)) return {};
    return folder;
}

std::vector<std::string> names_ending_with(const std::string& folder, const std::string& suffix) {
    std::vector<std::string> names;
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return names;
    while (const dirent* e = ::readdir(d)) {
        const std::string n(e->d_name);
        if (n.size() > suffix.size() &&
            n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(n);
    }
    ::closedir(d);
    return names;
}

char path_separator() {
    return '/';
}

void identify_file(const mapped_file& mf, file_identity& id) {
    id = file_identity{};
    const int fd = static_cast<int>(mf.file);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.volume = id.device;
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return;
    std::uint32_t words[2];
    static_assert(sizeof fs.f_fsid >= sizeof words, "f_fsid holds two words");
    std::memcpy(words, &fs.f_fsid, sizeof words);
    const std::uint64_t fsid = (std::uint64_t{words[0]} << 32) | words[1];
    if (fsid != 0) id.volume = fsid;
#if defined(__linux__)
    // Inode numbers made up at mount: FAT (MSDOS_SUPER_MAGIC), exFAT, and FUSE file systems,
    // which may number their files afresh each time.
    const auto type = static_cast<unsigned long>(fs.f_type);
    id.inode_unstable = type == 0x4d44ul || type == 0x2011bab0ul || type == 0x65735546ul;
#endif
}

void file_ids(const mapped_file& mf, std::uint64_t& device, std::uint64_t& inode) {
    struct stat st {};
    device = 0;
    inode = 0;
    if (::fstat(static_cast<int>(mf.file), &st) != 0) return;
    device = static_cast<std::uint64_t>(st.st_dev);
    inode = static_cast<std::uint64_t>(st.st_ino);
}

namespace {

// msync of [offset, offset + length) of the view, from the page that holds its first byte.
bool msync_part(const file_view& v, std::uint64_t offset, std::size_t length, int flags) {
    std::uint8_t* start = v.data + (offset - v.offset);
    std::uint8_t* page =
        v.base + ((start - v.base) / static_cast<std::ptrdiff_t>(view_alignment())) *
                     static_cast<std::ptrdiff_t>(view_alignment());
    return ::msync(page, static_cast<std::size_t>(start - page) + length, flags) == 0;
}

}  // namespace

bool sync_view_range(const mapped_file& mf, const file_view& v, std::uint64_t offset,
                     std::size_t length) {
    (void)mf;
    if (!view_holds(v, offset, length) || refused_by(test_hooks.view_syncs_left)) return false;
    return length == 0 || msync_part(v, offset, length, MS_SYNC);
}

bool start_view_write_back(const mapped_file& mf, const file_view& v, std::uint64_t offset,
                           std::size_t length) {
    if (!view_holds(v, offset, length)) return false;
    if (length == 0) return true;
#if defined(__linux__)
    // Linux's MS_ASYNC starts nothing; this queues the range's dirty pages for writing.
    (void)v;
    return ::sync_file_range(static_cast<int>(mf.file), static_cast<off_t>(offset),
                             static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE) == 0;
#else
    (void)mf;
    return msync_part(v, offset, length, MS_ASYNC);
#endif
}

}  // namespace varnix_ostrel::platform
