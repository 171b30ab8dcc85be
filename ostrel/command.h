// SPDX-License-Identifier: MIT
// The Ostrel command: its argument declarations, the steps from the open to the release of the
// mapped file, and every way the command can end, with its exit code and message.
#pragma once

// Exit codes of the command itself. The argument library may end the process before the file is
// reached: 2 after a rejected command line, 1 after a help argument, 127 on an internal fault.
enum ostrel_exit : int {
    OSTREL_OK = 0,
    OSTREL_OPEN_FAILED = 1,     // missing, a directory, not writable, or held by another Ostrel
    OSTREL_MAPPING_FAILED = 2,  // an empty file, a full disk, holes that cannot be reserved
    OSTREL_VIEW_FAILED = 3,     // no room for a view; blocks done before are put back
    OSTREL_UNMAP_FAILED = 4,    // releasing or flushing the file failed after the transform
    OSTREL_TOO_SHORT = 5,       // 1 to 15 bytes: left untouched
    OSTREL_FILE_CHANGED = 6,    // cut short by another program during the run: partly done
    OSTREL_NOT_RESTORED = 7,    // stopped partly transformed (its journal stays for the next run)
    OSTREL_KEY_NOT_IN_CODE_PAGE = 8,  // Windows: a key character the ANSI code page lacks
    OSTREL_JOURNAL_KEY = 9,           // a crash journal of this file was made with another key
    OSTREL_JOURNAL_MISFIT = 10,       // a crash journal does not fit the file: nothing changed
    OSTREL_JOURNAL_FAILED = 11,       // the crash journal failed before any block moved
    OSTREL_INTERNAL = 127,  // the AES layer refused a schedule built here; nothing written
};

// Runs Ostrel on the process arguments (argv[0] is the program path) and returns its exit code.
// May end the process itself through the argument library (see above), and ends it with the
// signal when SIGINT, SIGTERM, SIGHUP or SIGQUIT (Windows: Ctrl-C, Ctrl-Break) came during the
// run, once the file has been put back as it was, or finished if the signal came after the last
// block; one line on standard error says which. The parser blanks the key's token in argv (which
// must therefore be writable, as a process's is; on Windows the system's copies of the command
// line too) as it takes the key, and every token after the file name, which it refuses. Right
// after the parse, before the file is opened, the run forms the key bytes, builds both schedules
// and overwrites the parser's copy of the key text. Before returning it wipes the key bytes and
// both schedules, on every path.
[[nodiscard]] int run_ostrel(int argc, char** argv);
