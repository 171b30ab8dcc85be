// SPDX-License-Identifier: MIT
// The process's own arguments as the tools see them (UTF-8 on Windows, read from the UTF-16
// command line), the overwriting of argument text that must not stay readable, and the bytes a
// key text stands for on this system.
#pragma once

#include <cstddef>
#include <string>

#include "platform/platform_namespace.h"
#include "platform/secret_memory.h"

namespace varnix_ostrel::platform {

// Replaces argc and argv, as main received them, by the process's arguments, writable, for the
// rest of the process. POSIX: they stay as they are, the bytes as the process received them.
// Windows: every argument of the UTF-16 command line (CommandLineToArgvW) in UTF-8, so a name
// that the ANSI code page cannot hold arrives whole; the runtime's ANSI copies of the arguments
// after the program name are overwritten, and are not used again. When the command line cannot
// be read, argc and argv stay as they are.
void take_process_arguments(int& argc, char**& argv);

// Overwrites `length` bytes at `text` with zero bytes. Windows: when `text` lies inside an
// argument that take_process_arguments handed out, every occurrence of the same characters after
// the program name is blanked in the process's own copies of its command line (those of
// GetCommandLineW and GetCommandLineA) as well; where there is none (an argument written there
// with escaped quotes), the whole command line after the program name is blanked instead.
void wipe_argument_text(char* text, std::size_t length);

// The bytes that `text` (an argument or a prompted line) gives as a key, in `bytes`. POSIX: the
// text's own bytes. Windows: the text, which is UTF-8, converted to the ANSI code page, so the
// key has the bytes it always had there; false, with `bytes` empty, when a character has no exact
// counterpart in that code page. `bytes` and whatever the conversion holds in between live in
// secret memory, so the key never passes through the heap; false too when none can be had.
[[nodiscard]] bool key_bytes_of(const char* text, secret_text& bytes);

// How this system's shell runs a command once for each of several files, for a message that
// says so: "for f in *.txt; do ...; done" (POSIX), "for %f in (*.txt) do ..." (Windows).
[[nodiscard]] const char* each_file_loop();

}  // namespace varnix_ostrel::platform
