// SPDX-License-Identifier: MIT
// A half-written output removed when a signal cuts the run short: the file that this run opened
// for writing is recorded with its directory and its identity, and the signal handler removes it
// only while its name still leads to that same file. Windows: the file is recorded by a handle of
// its own and removed through it (Ctrl-C, Ctrl-Break), so it is always the file opened.
#pragma once

#include <cstdio>

#include "platform/platform_namespace.h"

namespace varnix_ostrel::platform {

// Records `out`, just opened for writing (created or truncated) under `path`, as the file to
// remove, and registers the removal with platform/signals.h: the handler of the first handled
// signal runs it before the run's own clean-up. Only a regular file whose name, the last component
// of `path`, leads to it directly: a device, a FIFO, or a name that is a symbolic link
// (/dev/stdout, /dev/fd/1) is never recorded. Call with the handled signals held
// (platform/signals.h), so that no signal comes between the open and the record. True when
// recorded; a second call replaces the first record. Windows: only a disk file that is no directory
// ("NUL", "CON" and pipes are not), opened with deleting shared (open_file_stream's "wb") by a user
// who may delete it; `path` is not used.
bool guard_output(std::FILE* out, const char* path);

// Forgets the record and unregisters the removal; the file stays as it is. Call before the
// stream is closed.
void drop_output_guard();

// Removes the recorded file, relative to its directory as it was when recorded, if the name
// there still leads to the same device and inode; then forgets the record. Async-signal-safe:
// meant for the clean-up of a signal handler. Does nothing when nothing is recorded.
// Windows: marks the recorded file for deletion, whatever name it has now; the system deletes it
// when its last handle closes (the stream's, or all of them as the process ends). Safe to call
// from the console handler's thread while the main thread writes, closes or drops the guard.
void remove_guarded_output();

}  // namespace varnix_ostrel::platform
