// SPDX-License-Identifier: MIT
// A half-written output removed when a signal cuts the run short: the file that this run opened
// for writing is recorded with its directory and its identity, and the signal handler removes it
// only while its name still leads to that same file.
#pragma once

#include <cstdio>

#include "platform/platform_namespace.h"

namespace varnix_ostrel::platform {

// Records `out`, just opened for writing (created or truncated) under `path`, as the file to
// remove. Only a regular file whose name, the last component of `path`, leads to it directly: a
// device, a FIFO, or a name that is a symbolic link (/dev/stdout, /dev/fd/1) is never recorded.
// Call with the handled signals held (platform/signals.h), so that no signal comes between the
// open and the record. True when recorded; a second call replaces the first record.
bool guard_output(std::FILE* out, const char* path);

// Forgets the record; the file stays as it is. Call before the stream is closed.
void drop_output_guard();

// Removes the recorded file, relative to its directory as it was when recorded, if the name
// there still leads to the same device and inode; then forgets the record. Async-signal-safe:
// meant for the clean-up of a signal handler. Does nothing when nothing is recorded.
void remove_guarded_output();

}  // namespace varnix_ostrel::platform
