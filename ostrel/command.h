// The Ostrel command: its argument declarations, the steps from the open to the release of the
// mapped file, and every way the command can end, with its exit code and message.
#pragma once

// Exit codes of the command itself. The argument library may end the process before the file is
// reached: 2 after a rejected command line, 1 after a help argument, 127 on an internal fault.
enum ostrel_exit : int {
    OSTREL_OK = 0,
    OSTREL_OPEN_FAILED = 1,     // missing, a directory, not writable, or held by another Ostrel
    OSTREL_MAPPING_FAILED = 2,  // includes an empty file
    OSTREL_VIEW_FAILED = 3,     // includes a file too large for the address space
    OSTREL_UNMAP_FAILED = 4,    // reported after every block has been transformed
    OSTREL_TOO_SHORT = 5,       // 1 to 15 bytes: left untouched
    OSTREL_KEY_NOT_IN_CODE_PAGE = 8,  // Windows: a key character the ANSI code page lacks
    OSTREL_INTERNAL = 127,  // the AES layer refused a schedule built here; nothing written
};

// Runs Ostrel on the process arguments (argv[0] is the program path) and returns its exit code.
// May end the process itself through the argument library (see above). Right after the parse,
// before the file is opened, it forms the key bytes, builds both schedules and overwrites the key
// text where it came from: inside argv (which must therefore be writable, as a process's is; on
// Windows the system's copies of the command line too) or in the copy that a prompt made, so the
// key no longer shows in the process's command line. Before returning it wipes the key bytes and
// both schedules, on every path.
[[nodiscard]] int run_ostrel(int argc, char** argv);

struct enc_schedule;
struct dec_schedule;

// A seam for tests, null unless a test sets it: called once on every return of run_ostrel after
// the parse, after the wipe, with where the key text lies and both schedules, so a test can see
// that nothing of them is left.
using ostrel_secret_observer = void (*)(const char* key_text, const enc_schedule* enc,
                                        const dec_schedule* dec);
extern ostrel_secret_observer observe_ostrel_secrets;
