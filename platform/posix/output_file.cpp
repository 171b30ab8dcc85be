// SPDX-License-Identifier: MIT
// POSIX outputs of output_file.h. Linux: an unnamed file (O_TMPFILE) in the output's folder,
// linked in at the end through /proc/self/fd; where the folder's file system has none, a hidden
// name of its own (0600, O_EXCL, locked while the run lives) renamed over the output. Either
// way the data is synced before the name is given, and the folder after.
#include "platform/output_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/file_stream.h"
#include "platform/output_guard.h"
#include "platform/posix/folders.h"
#include "platform/signals.h"
#include "platform/test_hooks.h"

namespace varnix_ostrel::platform {

namespace {

// The hidden name: "." + the output's name (cut to fit) + "." + 12 hexadecimal digits +
// the suffix, one path component of at most 255 bytes. The digits count the slots a run tries
// first, 0 to hidden_slots - 1, so that the next run finds a leftover by those names alone
// without listing the folder; past them (as many runs into one output at once, or leftovers it
// may not remove) a random number with its top bit set.
constexpr const char hidden_suffix[] = ".varnix-tmp";
constexpr std::size_t hidden_digits = 12;
constexpr std::size_t base_room = 255 - 2 - hidden_digits - (sizeof hidden_suffix - 1);
constexpr int hidden_slots = 16;

std::string hidden_name(const std::string& base, int attempt) {
    unsigned long long number = static_cast<unsigned long long>(attempt);
    if (attempt >= hidden_slots) {
        static unsigned counter = 0;
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        number = (static_cast<unsigned long long>(::getpid()) << 24) ^
                 (static_cast<unsigned long long>(now.tv_nsec) << 4) ^
                 static_cast<unsigned long long>(now.tv_sec) ^
                 (static_cast<unsigned long long>(++counter) << 16);
        number = (number & 0x7FFFFFFFFFFFull) | 0x800000000000ull;
    }
    char digits[hidden_digits + 1];
    std::snprintf(digits, sizeof digits, "%012llx", number);
    return "." + base.substr(0, base_room) + "." + digits + hidden_suffix;
}

bool step(output_step s) {
    if (test_hooks.before_output_step == nullptr || test_hooks.before_output_step(s)) return true;
    errno = EIO;
    return false;
}

bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True while `name` in `folder` is still the temporary file recorded in `out`.
bool name_is_temp(const output_file& out) {
    struct stat by_name;
    return !out.temp.empty() &&
           ::fstatat(static_cast<int>(out.folder), out.temp.c_str(), &by_name,
                     AT_SYMLINK_NOFOLLOW) == 0 &&
           static_cast<std::uint64_t>(by_name.st_dev) == out.temp_id[0] &&
           static_cast<std::uint64_t>(by_name.st_ino) == out.temp_id[1];
}

void remove_temp(output_file& out) {
    if (name_is_temp(out)) (void)::unlinkat(static_cast<int>(out.folder), out.temp.c_str(), 0);
    out.temp.clear();
}

// True while `name` in `folder` is still the file open as `fd`.
bool name_is(int folder, const char* name, int fd) {
    struct stat by_name;
    struct stat by_fd;
    return ::fstatat(folder, name, &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(fd, &by_fd) == 0 && same_inode(by_name, by_fd);
}

// Hidden files of runs into the same output that were killed before their end, under the
// slots' names: this user's, a regular file with no other name, and locked by no one, so no
// running process holds it (a run holds its lock from the creation to the rename).
void remove_leftovers(int folder, const std::string& base) {
    for (int slot = 0; slot < hidden_slots; ++slot) {
        const std::string name = hidden_name(base, slot);
        const int fd =
            ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat info;
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
            info.st_nlink == 1 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            name_is(folder, name.c_str(), fd)) {
            // Removed while locked: a run that makes a file of this name checks, once it holds
            // the lock, that the name still leads to its file.
            (void)::unlinkat(folder, name.c_str(), 0);
        }
        ::close(fd);
    }
}

// The hidden file: created 0600 and exclusive, locked, and still under its name once locked
// (a clean-up by another run may have taken it in between; then another name).
int make_hidden(int folder, const std::string& base, std::string& name) {
    for (int attempt = 0; attempt < hidden_slots + 100; ++attempt) {
        name = hidden_name(base, attempt);
        const int fd = ::openat(folder, name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST || errno == EINTR) continue;
            return -1;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && name_is(folder, name.c_str(), fd)) return fd;
        ::close(fd);
    }
    errno = EEXIST;
    return -1;
}

// An unnamed file in `folder`; -1 with errno when the file system refuses one.
int make_unnamed(int folder) {
#ifdef O_TMPFILE
    if (test_hooks.refuse_unnamed_output) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
#else
    (void)folder;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

// The errors by which a file system says it has no unnamed files.
bool refuses_unnamed(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// The errors by which a folder says the process may not make a file in it.
bool folder_is_closed(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

mode_t current_umask() {
    const mode_t mask = ::umask(077);
    ::umask(mask);
    return mask;
}

std::FILE* stream_on(int fd) {
    std::FILE* stream = ::fdopen(fd, "wb");
    if (stream == nullptr) ::close(fd);
    return stream;
}

bool open_descriptor(int fd, output_file& out) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    if ((flags & O_ACCMODE) == O_RDONLY) {
        errno = EBADF;
        return false;
    }
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return false;
    out.stream = stream_on(copy);
    out.way = output_way::descriptor;
    return out.stream != nullptr;
}

bool open_in_place(const char* name, std::FILE* model, output_file& out) {
    out.target = name;
    out.stream = open_output_stream(name, model, out.created);
    if (out.stream == nullptr) return false;
    out.way = output_way::in_place;
    (void)guard_output(out.stream, name);
    return true;
}

void close_folder(output_file& out) {
    if (out.folder >= 0) ::close(static_cast<int>(out.folder));
    out.folder = -1;
}

std::string base_of(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Gives the new file the existing output's owner and group where this process may (a user
// may give a file only a group of its own), then its permission bits.
void set_owner_and_bits(int fd, const output_file& out) {
    if (out.had_owner) {
        const uid_t uid = static_cast<uid_t>(out.owner);
        const gid_t gid = static_cast<gid_t>(out.group);
        if (::fchown(fd, uid, gid) != 0 && ::fchown(fd, static_cast<uid_t>(-1), gid) != 0) {
            // Neither may be given: the new file stays this user's, as the manual says.
        }
    }
    (void)::fchmod(fd, static_cast<mode_t>(out.mode_bits));
}

// Links the unnamed file `fd` in as `name`; false with errno EEXIST when the name is taken.
bool link_unnamed(int fd, int folder, const char* name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), folder, name, AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != ENOENT) return false;
#ifdef AT_EMPTY_PATH
    // Without /proc: a privileged process may link the descriptor itself.
    return ::linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0;
#else
    return false;
#endif
}

// The swap itself, with the handled signals held so that none comes between the name and the
// guard's end: the output's name holds the earlier file or the whole new one.
bool swap_in(output_file& out, int fd) {
    const int folder = static_cast<int>(out.folder);
    const std::string base = base_of(out.target);
    if (out.temp.empty()) {
        // Straight to the name when it is free; else under a hidden name and renamed over it,
        // since a link never replaces a name.
        if (!step(output_step::link)) return false;
        if (link_unnamed(fd, folder, base.c_str())) return true;
        if (errno != EEXIST) return false;
        std::string hidden;
        for (int attempt = 0;; ++attempt) {
            hidden = hidden_name(base, attempt);
            if (link_unnamed(fd, folder, hidden.c_str())) break;
            if (errno != EEXIST || attempt == hidden_slots + 100) return false;
        }
        out.temp = hidden;
        (void)guard_output(out.stream, (folder_of(out.target) + "/" + hidden).c_str());
    }
    if (!step(output_step::rename) ||
        ::renameat(folder, out.temp.c_str(), folder, base.c_str()) != 0) {
        const int error = errno;
        remove_temp(out);
        errno = error;
        return false;
    }
    out.temp.clear();
    return true;
}

}  // namespace

int named_descriptor(const char* name) {
    if (name == nullptr) return -1;
    int fd = -1;
    if (std::strcmp(name, "/dev/stdin") == 0) {
        fd = 0;
    } else if (std::strcmp(name, "/dev/stdout") == 0) {
        fd = 1;
    } else if (std::strcmp(name, "/dev/stderr") == 0) {
        fd = 2;
    } else {
        const char* digits = nullptr;
        if (std::strncmp(name, "/dev/fd/", 8) == 0) {
            digits = name + 8;
        } else if (std::strncmp(name, "/proc/self/fd/", 14) == 0) {
            digits = name + 14;
        }
        if (digits == nullptr || *digits == '\0') return -1;
        long value = 0;
        for (const char* p = digits; *p != '\0'; ++p) {
            if (*p < '0' || *p > '9') return -1;
            value = value * 10 + (*p - '0');
            if (value > INT_MAX) return -1;
        }
        fd = static_cast<int>(value);
    }
    return ::fcntl(fd, F_GETFD) < 0 ? -1 : fd;
}

std::FILE* open_input_stream(const char* name) {
    const int fd = named_descriptor(name);
    if (fd < 0) return open_file_stream(name, "rb");
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY) {
        errno = EBADF;
        return nullptr;
    }
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return nullptr;
    std::FILE* stream = ::fdopen(copy, "rb");
    if (stream == nullptr) ::close(copy);
    return stream;
}

bool open_output(const char* name, std::FILE* model, output_file& out) {
    out = output_file{};
    if (names_standard_output(name)) return open_descriptor(STDOUT_FILENO, out);
    const int named = named_descriptor(name);
    if (named >= 0) return open_descriptor(named, out);

    // A symbolic link keeps leading where it led: the file behind it is replaced.
    std::string target = name;
    struct stat info;
    bool exists = ::lstat(name, &info) == 0;
    if (exists && S_ISLNK(info.st_mode)) {
        char* resolved = ::realpath(name, nullptr);
        if (resolved == nullptr) return open_in_place(name, model, out);
        target = resolved;
        std::free(resolved);
        exists = ::lstat(target.c_str(), &info) == 0;
    }
    if (exists && (!S_ISREG(info.st_mode) || info.st_nlink > 1)) {
        return open_in_place(name, model, out);
    }
    if (exists) {
        // What opening it for writing would refuse, the swap refuses too; nothing is truncated.
        const int probe = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (probe < 0) return false;
        const bool read = ::fstat(probe, &info) == 0;
        ::close(probe);
        if (!read) return false;
        if (!S_ISREG(info.st_mode) || info.st_nlink > 1) return open_in_place(name, model, out);
    }

    const int folder = ::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return open_in_place(name, model, out);
    out.folder = folder;
    const std::string base = base_of(target);
    remove_leftovers(folder, base);

    int fd = make_unnamed(folder);
    // Locked too: it may take a hidden name at the swap, which no other run may take for a
    // leftover.
    if (fd >= 0) (void)::flock(fd, LOCK_EX | LOCK_NB);
    if (fd < 0 && refuses_unnamed(errno)) fd = make_hidden(folder, base, out.temp);
    if (fd < 0) {
        const int error = errno;
        close_folder(out);
        out.temp.clear();
        if (folder_is_closed(error)) return open_in_place(name, model, out);
        errno = error;
        return false;
    }

    out.target = target;
    out.created = !exists;
    if (exists) {
        out.had_owner = true;
        out.owner = static_cast<long>(info.st_uid);
        out.group = static_cast<long>(info.st_gid);
        out.mode_bits = info.st_mode & 0777;
    } else {
        // As open_output_stream gives a new file: a regular input's permission bits (never
        // set-user-ID and the like), else the usual ones, less the umask.
        mode_t bits = 0666;
        struct stat model_info;
        if (model != nullptr && ::fstat(::fileno(model), &model_info) == 0 &&
            S_ISREG(model_info.st_mode)) {
            bits = model_info.st_mode & 0777;
        }
        out.mode_bits = bits & ~current_umask() & 0777;
    }
    struct stat made;
    if (::fstat(fd, &made) == 0) {
        out.temp_id[0] = static_cast<std::uint64_t>(made.st_dev);
        out.temp_id[1] = static_cast<std::uint64_t>(made.st_ino);
    }
    out.stream = stream_on(fd);
    if (out.stream == nullptr) {
        remove_temp(out);
        close_folder(out);
        return false;
    }
    out.way = output_way::swapped;
    if (!out.temp.empty()) {
        (void)guard_output(out.stream, (folder_of(target) + "/" + out.temp).c_str());
    }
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
    const int fd = ::fileno(out.stream);
    bool ok = std::fflush(out.stream) == 0 && fd >= 0;
    if (ok) {
        set_owner_and_bits(fd, out);
        ok = step(output_step::sync_data) && ::fdatasync(fd) == 0;
    }
    if (ok) {
        const unsigned held = hold_signals();
        ok = swap_in(out, fd);
        // Whole under the output's name, or gone: nothing left for a signal to remove.
        drop_output_guard();
        release_signals(held);
    }
    if (ok) {
        // Some file systems cannot sync a folder and say so with EINVAL: nothing more can be done.
        ok = (step(output_step::sync_folder) && ::fsync(static_cast<int>(out.folder)) == 0) ||
             errno == EINVAL;
    }
    if (!ok) {
        drop_output_guard();
        remove_temp(out);
    }
    ok = std::fclose(out.stream) == 0 && ok;
    out.stream = nullptr;
    close_folder(out);
    return ok;
}

void discard_output(output_file& out) {
    drop_output_guard();
    if (out.stream == nullptr) return;
    remove_temp(out);
    (void)std::fclose(out.stream);
    out.stream = nullptr;
    close_folder(out);
}

}  // namespace varnix_ostrel::platform
