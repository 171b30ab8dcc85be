// SPDX-License-Identifier: MIT
// POSIX implementation of the mapped-file steps: open + flock and a record lock, fstat and
// fallocate (or a look for holes), mmap of parts of the file, munmap, fdatasync, close.
#include "platform/mapped_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "platform/error_text.h"
#include "platform/signals.h"

namespace varnix_ostrel::platform {

// A 32-bit off_t would cut the length of a file of 4 GiB or more.
static_assert(sizeof(off_t) >= 8, "build with 64-bit file offsets (_FILE_OFFSET_BITS=64)");

namespace {

// POSIX has no mapping object; this marks that the mapping step succeeded.
constexpr std::intptr_t mapping_ready = 1;

int descriptor(const mapped_file& mf) {
    return static_cast<int>(mf.file);
}

// flock and record locks (fcntl, lockf) do not see each other, so a file that another program
// holds with a record lock needs a record lock of our own to be refused. An open-file-description
// lock where there is one: it stays with this descriptor, not with the process. A file system
// without record locks leaves flock as the only exclusion.
//
// One byte far past any file's end takes a process-owned record lock besides: the only kind whose
// holder the system names (F_GETLK gives its pid), so a second run can tell a live holder, which
// it refuses at once, from one that is gone. The open-file-description lock stops short of it,
// since the two kinds conflict even within one process.
constexpr off_t holder_byte = off_t{1} << 62;

enum class lock_try { taken, busy, failed };

lock_try set_lock(int fd, int command, off_t start, off_t length) {
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = start;
    range.l_len = length;
    if (::fcntl(fd, command, &range) == 0) return lock_try::taken;
    if (errno == EAGAIN || errno == EACCES) return lock_try::busy;
    // No record locks on this file system: flock is the exclusion.
    return lock_try::taken;
}

lock_try try_record_locks(int fd) {
#if defined(F_OFD_SETLK)
    const lock_try whole = set_lock(fd, F_OFD_SETLK, 0, holder_byte);
#else
    const lock_try whole = set_lock(fd, F_SETLK, 0, holder_byte);
#endif
    if (whole != lock_try::taken) return whole;
    return set_lock(fd, F_SETLK, holder_byte, 1);
}

lock_try try_locks(int fd, bool& flocked) {
    if (!flocked) {
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
            return errno == EWOULDBLOCK ? lock_try::busy : lock_try::failed;
        flocked = true;
    }
    return try_record_locks(fd);
}

#if defined(__linux__)
// The text of /proc/PID/NAME, at most what `text` holds; false when it cannot be read.
bool read_proc(pid_t pid, const char* name, char (&text)[2048]) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/%s", static_cast<long>(pid), name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = 0;
    return true;
}

// Whether a signal mask line of /proc/PID/status ("SigPnd:\t0000000000000100") holds SIGKILL.
bool mask_has_kill(const char* status, const char* label) {
    const char* line = std::strstr(status, label);
    if (line == nullptr) return false;
    const unsigned long long mask = std::strtoull(line + std::strlen(label), nullptr, 16);
    return (mask >> (SIGKILL - 1)) & 1u;
}
#endif

// Whether process `pid` runs on, as opposed to having ended or being on its way out (killed,
// its memory and files being released). Linux: its state, a SIGKILL pending (sent, not yet
// acted on) and the flag set as it begins to end (PF_EXITING), from /proc; elsewhere whether it
// can still be signalled.
bool runs_on(pid_t pid) {
#if defined(__linux__)
    char text[2048];
    if (read_proc(pid, "stat", text)) {
        // After the name in parentheses (which may hold anything): the state, then six numbers
        // before the flags.
        const char* p = std::strrchr(text, ')');
        char state = 0;
        unsigned long flags = 0;
        if (p != nullptr &&
            std::sscanf(p + 1, " %c %*d %*d %*d %*d %*d %lu", &state, &flags) == 2) {
            constexpr unsigned long exiting = 0x4;  // PF_EXITING
            if (state == 'Z' || state == 'X' || state == 'x' || (flags & exiting) != 0)
                return false;
        }
        if (read_proc(pid, "status", text) &&
            (mask_has_kill(text, "ShdPnd:") || mask_has_kill(text, "SigPnd:")))
            return false;
        return true;
    }
    if (errno == ENOENT) return false;
#endif
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// The holder of the file's locks is a live process: it holds the byte that names its holder and
// runs on. False when the holder is unknown (a program that takes flock alone) or gone.
bool held_by_live_process(int fd) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = holder_byte;
    probe.l_len = 1;
    if (::fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return false;
    // 0: a holder in another pid namespace, which cannot be looked at from here.
    return probe.l_pid > 0 && probe.l_pid != ::getpid() && runs_on(probe.l_pid);
}

// A process killed while it held the file (kill -9 during a run) lets go of its locks only when
// the kernel has released its mapping, a moment after the parent has reaped it: a run started
// right after the kill must not be refused for that, so a holder that is gone is waited for.
// A live one is refused at once, an unknown one once the wait is over, and any at once when a
// signal asks the process to stop.
constexpr long lock_wait_step_ms = 10;
constexpr long lock_wait_ms = 2000;

lock_try take_locks(int fd) {
    bool flocked = false;
    for (long waited = 0;; waited += lock_wait_step_ms) {
        const lock_try t = try_locks(fd, flocked);
        if (t != lock_try::busy) return t;
        if (held_by_live_process(fd) || waited >= lock_wait_ms || stop_requested()) return t;
        const struct timespec step = {0, lock_wait_step_ms * 1000000L};
        ::nanosleep(&step, nullptr);
    }
}

// The file system has no way to reserve blocks (ext3, some network file systems); not a
// refusal by itself.
bool cannot_reserve(int error) {
    return error == EOPNOTSUPP || error == ENOSYS;
}

// A hole that starts before the end: a write there needs a block the disk may not have. A file
// system that cannot tell reports the end as the only hole, so this is false there.
bool has_holes(int fd, off_t size) {
#if defined(SEEK_HOLE)
    const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
    return hole >= 0 && hole < size;
#else
    (void)fd;
    (void)size;
    return false;
#endif
}

#if defined(__linux__)
// The ranges of a file that have blocks (data, preallocated and delayed alike), as FIEMAP tells
// them; SEEK_DATA would not do, since it calls a preallocated range a hole.
class extent_list {
  public:
    extent_list() = default;
    ~extent_list() { delete[] items_; }
    extent_list(const extent_list&) = delete;
    extent_list& operator=(const extent_list&) = delete;

    // False when the file system cannot tell, or memory runs out.
    bool read(int fd, std::uint64_t size) {
        count_ = 0;
        constexpr unsigned batch = 64;
        alignas(struct fiemap) unsigned char
            buf[sizeof(struct fiemap) + batch * sizeof(struct fiemap_extent)];
        auto* map = reinterpret_cast<struct fiemap*>(buf);
        std::uint64_t start = 0;
        while (start < size) {
            std::memset(buf, 0, sizeof buf);
            map->fm_start = start;
            map->fm_length = size - start;
            map->fm_flags = FIEMAP_FLAG_SYNC;
            map->fm_extent_count = batch;
            if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) return false;
            if (map->fm_mapped_extents == 0) break;
            bool last = false;
            for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
                const struct fiemap_extent& e = map->fm_extents[i];
                if (!add(e.fe_logical, e.fe_logical + e.fe_length)) return false;
                start = e.fe_logical + e.fe_length;
                last = (e.fe_flags & FIEMAP_EXTENT_LAST) != 0;
            }
            if (last) break;
        }
        return true;
    }

    // Gives back, in `fd`, every block that this list has and `before` had not.
    void punch_what_is_new(int fd, const extent_list& before) const {
        std::size_t j = 0;
        for (std::size_t i = 0; i < count_; ++i) {
            std::uint64_t at = items_[i].start;
            const std::uint64_t end = items_[i].end;
            while (at < end) {
                while (j < before.count_ && before.items_[j].end <= at) ++j;
                const std::uint64_t next_old = j < before.count_ ? before.items_[j].start : end;
                if (next_old > at) {
                    const std::uint64_t stop = next_old < end ? next_old : end;
                    (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                      static_cast<off_t>(at), static_cast<off_t>(stop - at));
                    at = stop;
                } else {
                    at = before.items_[j].end < end ? before.items_[j].end : end;
                }
            }
        }
    }

  private:
    struct range {
        std::uint64_t start;
        std::uint64_t end;
    };
    bool add(std::uint64_t start, std::uint64_t end) {
        if (count_ == capacity_) {
            const std::size_t grown = capacity_ == 0 ? 64 : capacity_ * 2;
            range* more = new (std::nothrow) range[grown];
            if (more == nullptr) return false;
            for (std::size_t i = 0; i < count_; ++i) more[i] = items_[i];
            delete[] items_;
            items_ = more;
            capacity_ = grown;
        }
        items_[count_++] = range{start, end};
        return true;
    }

    range* items_ = nullptr;
    std::size_t count_ = 0;
    std::size_t capacity_ = 0;
};

// A file system whose block count is its data pages and nothing else (tmpfs).
bool counts_only_data(int fd) {
    struct statfs fs {};
    return ::fstatfs(fd, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == 0x01021994ul;
}

// Reserves the file's blocks. A refused reservation may have allocated part of them before it
// ran out of room (ext4 keeps what it got; tmpfs undoes it): those are given back, so that a
// refused run leaves the disk as free as it found it. Only a file with holes gets anything.
bool reserve_blocks(int fd, const struct stat& st) {
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const bool may_have_holes = static_cast<std::uint64_t>(st.st_blocks) * 512 < size;
    // Blocks for every byte and no hole before the end: nothing to reserve. The reservation
    // would only walk the whole file (on tmpfs a third of a run's time); a file system without
    // a look for holes reports none, so the block count must say so too. tmpfs counts its data
    // pages alone, so there the count says it, and the look (itself a walk) is spared.
    if (!may_have_holes && (counts_only_data(fd) || ::lseek(fd, 0, SEEK_HOLE) == st.st_size))
        return true;
    extent_list before;
    const bool known = may_have_holes && before.read(fd, size);
    if (::fallocate(fd, 0, 0, st.st_size) == 0) return true;
    const int error = errno;
    if (known) {
        extent_list after;
        if (after.read(fd, size)) after.punch_what_is_new(fd, before);
    }
    errno = error;
    return false;
}
#endif

}  // namespace

bool open_exclusive(const char* path, mapped_file& mf) {
    if (path == nullptr || mf.file != -1) return false;
    // O_NONBLOCK keeps the open itself from hanging on a FIFO or a device before the type check
    // can refuse it; it has no effect on a regular file. O_NOCTTY: a terminal named by mistake
    // must not become the controlling terminal.
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        mf.error = errno;
        return false;
    }
    struct stat st {};
    int error = 0;
    if (::fstat(fd, &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        error = REASON_NOT_REGULAR;
    } else {
        const lock_try t = take_locks(fd);
        if (t == lock_try::busy) error = REASON_IN_USE;
        if (t == lock_try::failed) error = errno;
    }
    if (error != 0) {
        ::close(fd);
        mf.error = error;
        return false;
    }
    mf.file = fd;
    return true;
}

bool create_mapping(mapped_file& mf) {
    if (mf.file == -1 || mf.mapping != 0) return false;
    struct stat st {};
    if (::fstat(descriptor(mf), &st) != 0) {
        mf.error = errno;
        return false;
    }
    if (st.st_size <= 0) {
        mf.error = REASON_EMPTY;
        return false;
    }
#if defined(__linux__)
    // A write through the view into a hole that the disk cannot fill kills the process with
    // SIGBUS, leaving the file half transformed. Reserving the blocks first turns a full disk
    // into a refusal before anything is touched.
    if (!reserve_blocks(descriptor(mf), st)) {
        if (!cannot_reserve(errno)) {
            mf.error = errno;
            return false;
        }
        if (has_holes(descriptor(mf), st.st_size)) {
            mf.error = REASON_HOLES;
            return false;
        }
    }
#else
    if (has_holes(descriptor(mf), st.st_size)) {
        mf.error = REASON_HOLES;
        return false;
    }
#endif
    mf.length = static_cast<std::uint64_t>(st.st_size);
    mf.mapping = mapping_ready;
    return true;
}

std::uint64_t file_length(const mapped_file& mf) {
    return mf.length;
}

bool still_whole(const mapped_file& mf) {
    struct stat st {};
    return ::fstat(descriptor(mf), &st) == 0 && st.st_size >= 0 &&
           static_cast<std::uint64_t>(st.st_size) >= mf.length;
}

std::size_t view_alignment() {
    const long page = ::sysconf(_SC_PAGESIZE);
    return page >= 4096 ? static_cast<std::size_t>(page) : 4096;
}

bool map_part(const mapped_file& mf, std::uint64_t offset, std::size_t length, file_view& v) {
    if (mf.mapping == 0 || v.data != nullptr || length == 0 || offset >= mf.length ||
        length > mf.length - offset)
        return false;
    const std::uint64_t start = offset - offset % view_alignment();
    const std::uint64_t span = offset - start + length;
    if (span > std::numeric_limits<std::size_t>::max()) return false;
    void* base = ::mmap(nullptr, static_cast<std::size_t>(span), PROT_READ | PROT_WRITE, MAP_SHARED,
                        descriptor(mf), static_cast<off_t>(start));
    if (base == MAP_FAILED) return false;
    v.base = static_cast<std::uint8_t*>(base);
    v.mapped = static_cast<std::size_t>(span);
    v.data = v.base + (offset - start);
    v.offset = offset;
    v.length = length;
    return true;
}

bool unmap_part(file_view& v) {
    if (v.data == nullptr) return false;
    if (::munmap(v.base, v.mapped) != 0) return false;
    v = file_view{};
    return true;
}

bool unmap_part_in_background(file_view& v) {
    if (v.data == nullptr) return false;
    constexpr std::size_t piece = std::size_t{16} << 20;
    // Long enough for a thread waiting to map to take its turn between two pieces.
    const struct timespec pause { 0, 20 * 1000 };
    auto* at = v.base;
    std::size_t left = v.mapped;
    while (left > piece) {
        if (::munmap(at, piece) != 0) return false;
        at += piece;
        left -= piece;
        ::nanosleep(&pause, nullptr);
    }
    if (::munmap(at, left) != 0) return false;
    v = file_view{};
    return true;
}

bool mark_changed_now(mapped_file& mf) {
    if (mf.file == -1) return false;
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    return ::futimens(descriptor(mf), times) == 0;
}

bool sync_file(mapped_file& mf) {
    if (mf.file == -1) return false;
    // The pages changed through views that are gone by now are dirty pages of the file: one
    // fdatasync writes them all and reports a failed write-back that munmap never would.
    if (::fdatasync(descriptor(mf)) == 0) return true;
    mf.error = errno;
    return false;
}

bool close_mapping(mapped_file& mf) {
    if (mf.mapping == 0) return false;
    mf.mapping = 0;
    mf.length = 0;
    return true;
}

bool close_file(mapped_file& mf) {
    if (mf.file == -1 || mf.mapping != 0) return false;
    const int fd = descriptor(mf);
    mf.file = -1;
    // The descriptor is gone even when close reports an error (EINTR included on Linux), so it
    // is never retried; the error itself may be a late write-back failure and is passed on.
    if (::close(fd) == 0) return true;
    mf.error = errno;
    return false;
}

}  // namespace varnix_ostrel::platform
