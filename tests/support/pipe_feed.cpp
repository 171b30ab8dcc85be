// SPDX-License-Identifier: MIT
// The fed pipe of pipe_feed.h, on POSIX pipes and on the C runtime's pipes of Windows.
#include "tests/support/pipe_feed.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
int make_pipe(int fds[2]) {
    return _pipe(fds, 64 * 1024, _O_BINARY);
}
long write_some(int fd, const std::uint8_t* p, std::size_t n) {
    return _write(fd, p, static_cast<unsigned>(n));
}
int close_fd(int fd) {
    return _close(fd);
}
std::FILE* open_read_end(int fd) {
    return _fdopen(fd, "rb");
}
#else
int make_pipe(int fds[2]) {
    return ::pipe(fds);
}
long write_some(int fd, const std::uint8_t* p, std::size_t n) {
    return static_cast<long>(::write(fd, p, n));
}
int close_fd(int fd) {
    return ::close(fd);
}
std::FILE* open_read_end(int fd) {
    return ::fdopen(fd, "rb");
}
#endif

}  // namespace

pipe_feed::pipe_feed(const bytes& content, bool throttled) : content_(content) {
    int fds[2];
    if (make_pipe(fds) != 0) return;
    read_end_ = open_read_end(fds[0]);
    if (read_end_ == nullptr) {
        close_fd(fds[0]);
        close_fd(fds[1]);
        return;
    }
    writer_ = std::thread([this, fd = fds[1], throttled] { feed(fd, throttled); });
}

pipe_feed::~pipe_feed() {
    if (read_end_ != nullptr) std::fclose(read_end_);
    if (writer_.joinable()) writer_.join();
}

void pipe_feed::feed(int fd, bool throttled) {
#ifndef _WIN32
    // A reader that stops early makes the write fail with EPIPE; the signal would end the test.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
#endif
    std::uint32_t piece_seed = static_cast<std::uint32_t>(content_.size()) | 1u;
    std::size_t done = 0;
    while (done < content_.size()) {
        std::size_t n = content_.size() - done;
        if (throttled) {
            piece_seed = piece_seed * 1103515245u + 12345u;
            const std::size_t piece = 1 + (piece_seed >> 8) % 700;
            if (n > piece) n = piece;
        }
        const long w = write_some(fd, content_.data() + done, n);
        if (w <= 0) break;
        done += static_cast<std::size_t>(w);
        if (throttled) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    close_fd(fd);
}
