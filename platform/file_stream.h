// SPDX-License-Identifier: MIT
// C streams by file name and text written to a standard stream, in the form the system needs:
// on Windows the names and texts are UTF-8 and go through the wide calls.
#pragma once

#include <cstddef>
#include <cstdio>

#include "platform/platform_namespace.h"

namespace varnix_ostrel::platform {

// fopen with `name` and `mode`. Windows: _wfopen on the UTF-16 form of the UTF-8 name, so every
// name a user can type opens, names of MAX_PATH characters or more included (as \\?\ paths);
// mode "wb" opens as _wfopen does but shares deleting too, so that the output guard
// (platform/output_guard.h) can remove the file while the stream holds it.
[[nodiscard]] std::FILE* open_file_stream(const char* name, const char* mode);

// Opens `name` for writing as open_file_stream's "wb" does. A file the open creates gets the
// permission bits of `model` when that is a regular file, less the umask, as a copy would;
// otherwise the usual ones. An existing file keeps its own. `created` tells whether the open made
// the file. Windows: permissions do not apply; `created` is always false.
[[nodiscard]] std::FILE* open_output_stream(const char* name, std::FILE* model, bool& created);

// True when `name` leads, following links, to the file open as standard output: /dev/stdout,
// /dev/fd/1, or any other name of that file, pipe or terminal. Windows: always false.
[[nodiscard]] bool names_standard_output(const char* name);
// The same for standard error's file.
[[nodiscard]] bool names_standard_error(const char* name);

// A binary stream of its own on standard output as it is, opening nothing: where the shell
// appends it appends, and a pipe stays a pipe. Closing it leaves standard output open. Null when
// it cannot be had.
[[nodiscard]] std::FILE* standard_output_stream();

// Makes what was written to `stream` durable on its disk, when it is a regular file: flushed,
// then synced (fdatasync; Windows FlushFileBuffers). With `new_entry`, also the folder that
// `name` is in, so the file's name survives a power cut too (Windows has no folder sync).
// Pipes, terminals and devices have nothing to sync. False when a flush or sync fails.
[[nodiscard]] bool make_durable(std::FILE* stream, const char* name, bool new_entry);

// True when `stream` is a terminal (Windows: a console).
[[nodiscard]] bool is_terminal(std::FILE* stream);

// Writes `n` bytes to standard error's descriptor at once, past any stream buffer; async-signal-
// safe. Errors are ignored: there is nobody to tell.
void write_standard_error(const char* bytes, std::size_t n);

// Writes `text` on `stream` (standard output or standard error) and flushes it. Windows: on a
// console through the wide console output, so a UTF-8 text shows every character as typed;
// to a pipe or a file as the UTF-8 bytes, line feeds as the stream's mode writes them.
void write_text(std::FILE* stream, const char* text);

// True when `name` leads, following links, to the file, pipe or terminal open as standard input.
// Windows: always false.
[[nodiscard]] bool names_standard_input(const char* name);

}  // namespace varnix_ostrel::platform
