// SPDX-License-Identifier: MIT
// POSIX output guard: the directory held open, the name in it, and the device and inode from the
// open stream; the removal is fstatat and unlinkat against that directory, both safe in a signal
// handler.
#include "platform/output_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/signals.h"

namespace varnix_ostrel::platform {

namespace {

struct guard_record {
    int dir_fd = -1;
    char name[256] = {};  // one path component, as the system limits it
    dev_t dev = 0;
    ino_t ino = 0;
};

guard_record record;
// Set once the record is complete, cleared before it is changed; the handler reads nothing else
// unless it is set.
std::atomic<bool> armed{false};

#ifdef O_PATH
constexpr int dir_open_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;  // needs no read permission
#else
constexpr int dir_open_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

bool same_file(int dir_fd, const char* name, dev_t dev, ino_t ino) {
    struct stat now;
    return fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(now.st_mode) &&
           now.st_dev == dev && now.st_ino == ino;
}

}  // namespace

bool guard_output(std::FILE* out, const char* path) {
    drop_output_guard();
    struct stat opened;
    if (fstat(fileno(out), &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
    const char* slash = std::strrchr(path, '/');
    const char* name = slash == nullptr ? path : slash + 1;
    const std::size_t name_len = std::strlen(name);
    if (name_len == 0 || name_len >= sizeof record.name) return false;
    std::string dir = ".";
    if (slash == path) {
        dir = "/";
    } else if (slash != nullptr) {
        dir.assign(path, static_cast<std::size_t>(slash - path));
    }
    const int dir_fd = open(dir.c_str(), dir_open_flags);
    if (dir_fd < 0) return false;
    // The name must lead to the opened file now already: a symbolic link or a name replaced in
    // the meantime is left alone for good.
    if (!same_file(dir_fd, name, opened.st_dev, opened.st_ino)) {
        close(dir_fd);
        return false;
    }
    record.dir_fd = dir_fd;
    std::memcpy(record.name, name, name_len + 1);
    record.dev = opened.st_dev;
    record.ino = opened.st_ino;
    armed.store(true);
    register_output_removal(remove_guarded_output);
    return true;
}

void drop_output_guard() {
    unregister_output_removal();
    if (!armed.exchange(false)) return;
    close(record.dir_fd);
    record.dir_fd = -1;
}

void remove_guarded_output() {
    if (!armed.exchange(false)) return;
    const int saved_errno = errno;
    // Between the check and the removal the name could be replaced by another program; that
    // race is as narrow as two system calls, and no lock could close it against a program that
    // does not take it.
    if (same_file(record.dir_fd, record.name, record.dev, record.ino)) {
        unlinkat(record.dir_fd, record.name, 0);
    }
    close(record.dir_fd);
    record.dir_fd = -1;
    errno = saved_errno;
}

}  // namespace varnix_ostrel::platform
