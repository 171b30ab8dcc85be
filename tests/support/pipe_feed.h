// SPDX-License-Identifier: MIT
// An input that is no regular file: the reading end of a pipe as a stdio stream, fed by a thread
// of the test, so the stream procedures meet an input whose size they cannot know and whose
// reads may wait.
#pragma once

#include <cstdio>
#include <thread>

#include "tests/support/test_bytes.h"

class pipe_feed {
  public:
    // `throttled`: the bytes go in pieces of 1 to 700 bytes with a pause after each, so reads
    // often wait in the middle of a chunk; otherwise in writes as large as the pipe takes.
    pipe_feed(const bytes& content, bool throttled);
    // Closes the reading end (a writer still at work then fails) and waits for the writer.
    ~pipe_feed();
    pipe_feed(const pipe_feed&) = delete;
    pipe_feed& operator=(const pipe_feed&) = delete;

    // The reading end, binary; null when no pipe could be made.
    std::FILE* stream() const { return read_end_; }

  private:
    void feed(int fd, bool throttled);

    bytes content_;
    std::FILE* read_end_ = nullptr;
    std::thread writer_;
};
