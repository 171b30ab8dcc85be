// SPDX-License-Identifier: MIT
// The output of a run, whole or absent: a regular output is written under a temporary identity
// in its own folder and takes its name in one step, only once its data is on the disk, so the
// name holds the earlier file (or none) or the whole new one at every instant. Where that cannot
// be (a device or FIFO, a file with other hard links, a folder the process may not write in) it
// is written in place under its name; a name of an open descriptor of the process is written
// through a duplicate of that descriptor, never opened again or truncated.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/platform_namespace.h"

namespace varnix_ostrel::platform {

enum class output_way {
    none,
    swapped,     // a temporary file in the output's folder, in the output's place at the end
    in_place,    // opened under its own name, created or truncated
    descriptor,  // an open descriptor of the process, as it is
};

// What open_output made; the caller writes `stream` and reads `way`, the rest is the layer's.
struct output_file {
    std::FILE* stream = nullptr;
    output_way way = output_way::none;

    std::string target;         // the name the output takes: as given, or the file a link leads to
    std::string temp;           // swapped under a hidden name: that name, in the target's folder
    std::intptr_t folder = -1;  // POSIX: the target's folder, held open for the swap
    std::uint64_t temp_id[2] = {0, 0};  // the temporary file's device and inode
    bool created = false;               // no file had the target's name when the run began
    bool had_owner = false;             // an existing output's owner and group are in owner, group
    long owner = -1;
    long group = -1;
    unsigned mode_bits = 0;  // the permission bits the output is to have
};

// The descriptor that `name` stands for when it is /dev/stdin, /dev/stdout, /dev/stderr,
// /dev/fd/N or /proc/self/fd/N and that descriptor is open in this process; -1 otherwise.
// Windows: always -1.
[[nodiscard]] int named_descriptor(const char* name);

// Opens the input `name` for binary reading: through a duplicate of the descriptor that it
// names (named_descriptor), so nothing is opened again; any other name as open_file_stream "rb".
[[nodiscard]] std::FILE* open_input_stream(const char* name);

// Opens the output `name` for the run, in the first way of these that applies:
//   - standard output's file (names_standard_output) or a named descriptor: a duplicate of it,
//     refused when the descriptor is not open for writing;
//   - a regular file or a name that does not exist yet, in a folder the process may write in:
//     swapped, a temporary file of its own in that folder. A symbolic link is followed; the
//     file it leads to is replaced, the link stays. An existing output that the process may not
//     write is refused, as opening it would be;
//   - anything else, in place as open_output_stream (file_stream.h) opens it.
// The new output's permission bits are those open_output_stream gives. Leftover hidden files of
// earlier runs into the same output that were killed before their end are removed first, when
// they are certainly such files: their name's pattern, this user's, no other name, held by no
// running process. Records what a signal must remove (output_guard.h): the temporary file under
// its hidden name, or the output opened in place; so call it with the handled signals held.
// False when neither the output nor its temporary file can be made (errno says why).
[[nodiscard]] bool open_output(const char* name, std::FILE* model, output_file& out);

// Ends a run whose output is complete: flushes it and syncs its data, then (swapped) gives it
// the owner and group of the output it replaces where the process may, and its permission bits,
// puts it in the output's place in one step and syncs the folder (in place: the folder only for
// a file the run created). Closes the stream and forgets the guard. False when a flush, sync or
// the swap fails; the earlier output then stays unless only the folder's sync failed.
[[nodiscard]] bool finish_output(output_file& out);

// Ends a run that failed: closes the stream and forgets the guard; a swapped output's temporary
// file is removed, so the earlier output stays as it was, or the name stays free. Written in
// place, the output keeps what was written.
void discard_output(output_file& out);

}  // namespace varnix_ostrel::platform
