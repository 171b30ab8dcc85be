// SPDX-License-Identifier: MIT
// POSIX streams by name: the name's bytes go to the system as they are.
#include "platform/file_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/posix/folders.h"

namespace varnix_ostrel::platform {

namespace {

// Closes `fd` unless a stream took it.
std::FILE* stream_on(int fd, const char* mode) {
    if (fd < 0) return nullptr;
    std::FILE* stream = ::fdopen(fd, mode);
    if (stream == nullptr) ::close(fd);
    return stream;
}

int open_retrying(const char* name, int flags, mode_t permissions) {
    int fd;
    do {
        fd = ::open(name, flags | O_CLOEXEC, permissions);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

std::FILE* open_file_stream(const char* name, const char* mode) {
    return std::fopen(name, mode);
}

std::FILE* open_output_stream(const char* name, std::FILE* model, bool& created) {
    created = false;
    mode_t permissions = 0666;
    struct stat info;
    if (model != nullptr && ::fstat(::fileno(model), &info) == 0 && S_ISREG(info.st_mode)) {
        // The permission bits only: set-user-ID and the like are no one's to hand on.
        permissions = info.st_mode & 0777;
    }
    // Exclusive first, so that it is known whether this open made the file; an existing one
    // keeps its permissions.
    int fd = open_retrying(name, O_WRONLY | O_CREAT | O_EXCL, permissions);
    if (fd >= 0) {
        created = true;
    } else if (errno == EEXIST) {
        fd = open_retrying(name, O_WRONLY | O_CREAT | O_TRUNC, permissions);
    }
    return stream_on(fd, "wb");
}

namespace {

bool names_file_of(int fd, const char* name) {
    struct stat fd_info;
    struct stat name_info;
    if (::fstat(fd, &fd_info) != 0 || ::stat(name, &name_info) != 0) return false;
    return fd_info.st_dev == name_info.st_dev && fd_info.st_ino == name_info.st_ino;
}

}  // namespace

bool names_standard_output(const char* name) {
    return names_file_of(STDOUT_FILENO, name);
}

bool names_standard_error(const char* name) {
    return names_file_of(STDERR_FILENO, name);
}

std::FILE* standard_output_stream() {
    return stream_on(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3), "wb");
}

bool make_durable(std::FILE* stream, const char* name, bool new_entry) {
    if (std::fflush(stream) != 0) return false;
    struct stat info;
    const int fd = ::fileno(stream);
    if (::fstat(fd, &info) != 0) return false;
    if (!S_ISREG(info.st_mode)) return true;
    if (::fdatasync(fd) != 0) return false;
    if (!new_entry) return true;
    // Some file systems cannot sync a folder and say so with EINVAL: nothing more can be done.
    return sync_folder(folder_of(name)) || errno == EINVAL;
}

bool is_terminal(std::FILE* stream) {
    return ::isatty(::fileno(stream)) == 1;
}

void write_standard_error(const char* bytes, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(STDERR_FILENO, bytes, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        bytes += w;
        n -= static_cast<std::size_t>(w);
    }
}

void write_text(std::FILE* stream, const char* text) {
    std::fputs(text, stream);
    std::fflush(stream);
}

bool names_standard_input(const char* name) {
    struct stat in_info;
    struct stat name_info;
    if (::fstat(STDIN_FILENO, &in_info) != 0 || ::stat(name, &name_info) != 0) return false;
    return in_info.st_dev == name_info.st_dev && in_info.st_ino == name_info.st_ino;
}

}  // namespace varnix_ostrel::platform
