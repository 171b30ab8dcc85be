// SPDX-License-Identifier: MIT
// POSIX implementation of the mapped-file steps: open + flock and a record lock, fstat and
// fallocate (or a look for holes), mmap of parts of the file, munmap, fdatasync, close.
#include "platform/mapped_file.h"

#include <fcntl.h>
#if defined(__linux__)
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <vector>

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
bool take_record_lock(int fd) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
#if defined(F_OFD_SETLK)
    const int command = F_OFD_SETLK;
#else
    const int command = F_SETLK;
#endif
    if (::fcntl(fd, command, &whole) == 0) return true;
    return errno != EAGAIN && errno != EACCES;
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
struct byte_range {
    std::uint64_t start;
    std::uint64_t end;
};

// The ranges of the file that have blocks, as the file system reports them (FIEMAP): unlike
// SEEK_DATA, it counts preallocated (unwritten) extents as allocated, which they are. False when
// the file system cannot say.
bool allocated_ranges(int fd, std::uint64_t size, std::vector<byte_range>& out) {
    out.clear();
    constexpr unsigned batch = 128;
    std::vector<std::uint8_t> buffer(sizeof(fiemap) + batch * sizeof(fiemap_extent));
    std::uint64_t from = 0;
    while (from < size) {
        std::fill(buffer.begin(), buffer.end(), 0);
        auto* map = reinterpret_cast<fiemap*>(buffer.data());
        map->fm_start = from;
        map->fm_length = size - from;
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = batch;
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) return false;
        if (map->fm_mapped_extents == 0) return true;
        bool last = false;
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent& e = map->fm_extents[i];
            out.push_back({e.fe_logical, e.fe_logical + e.fe_length});
            from = e.fe_logical + e.fe_length;
            if ((e.fe_flags & FIEMAP_EXTENT_LAST) != 0) last = true;
        }
        if (last) return true;
    }
    return true;
}

// Frees exactly what a failed reservation added: every range allocated now that was not before.
// Those bytes were holes and read as zeros before; a punched hole reads as zeros again.
void give_back(int fd, std::uint64_t size, const std::vector<byte_range>& before) {
    std::vector<byte_range> after;
    if (!allocated_ranges(fd, size, after)) return;
    for (const byte_range& a : after) {
        std::uint64_t at = a.start;
        for (const byte_range& b : before) {
            if (b.end <= at || b.start >= a.end) continue;
            if (b.start > at)
                (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                  static_cast<off_t>(at), static_cast<off_t>(b.start - at));
            at = std::max(at, b.end);
        }
        if (at < a.end)
            (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                              static_cast<off_t>(at), static_cast<off_t>(a.end - at));
    }
}
#endif

}  // namespace

bool open_exclusive(const char* path, mapped_file& mf) {
    if (path == nullptr || mf.file != -1) return false;
    // O_NONBLOCK keeps the open itself from hanging on a FIFO or a device before the type check
    // can refuse it; it has no effect on a regular file. O_NOCTTY: a terminal named by mistake
    // must not become the controlling terminal.
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        !take_record_lock(fd)) {
        ::close(fd);
        return false;
    }
    mf.file = fd;
    return true;
}

bool create_mapping(mapped_file& mf) {
    if (mf.file == -1 || mf.mapping != 0) return false;
    struct stat st {};
    if (::fstat(descriptor(mf), &st) != 0 || st.st_size <= 0) return false;
#if defined(__linux__)
    // A write through the view into a hole that the disk cannot fill kills the process with
    // SIGBUS, leaving the file half transformed. Reserving the blocks first turns a full disk
    // into a refusal before anything is touched.
    // A reservation that fails part way (a full disk) may keep what it got: that is given back,
    // so a refused file leaves the disk as it found it.
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    std::vector<byte_range> before;
    const bool known =
        has_holes(descriptor(mf), st.st_size) && allocated_ranges(descriptor(mf), size, before);
    if (::fallocate(descriptor(mf), 0, 0, st.st_size) != 0) {
        const int error = errno;
        if (known && !cannot_reserve(error)) give_back(descriptor(mf), size, before);
        if (!cannot_reserve(error) || has_holes(descriptor(mf), st.st_size)) return false;
    }
#else
    if (has_holes(descriptor(mf), st.st_size)) return false;
#endif
    mf.length = static_cast<std::uint64_t>(st.st_size);
    mf.mapping = mapping_ready;
    return true;
}

std::uint64_t file_length(const mapped_file& mf) {
    return mf.length;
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

bool sync_file(mapped_file& mf) {
    if (mf.file == -1) return false;
    // The pages changed through views that are gone by now are dirty pages of the file: one
    // fdatasync writes them all and reports a failed write-back that munmap never would.
    return ::fdatasync(descriptor(mf)) == 0;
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
    return ::close(fd) == 0;
}

}  // namespace varnix_ostrel::platform
