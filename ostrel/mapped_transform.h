// SPDX-License-Identifier: MIT
// Ostrel's work on a mapped file: the file in windows (views of a bounded size, one after the
// other), the whole blocks of each window split into slices that several threads transform, then
// the tail step; a signal or a failed view stops the run and every transformed block is put back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "aes/aes.h"
#include "platform/mapped_file.h"

// How a run on a mapped file ended. Only MAPPED_DONE leaves the file transformed; the ones marked
// "as it was" leave every byte as before the run (blocks were transformed and put back, or none
// was touched).
enum mapped_result : int {
    MAPPED_DONE = 0,           // every block transformed, the tail step last
    MAPPED_TOO_SHORT,          // 1 to 15 bytes; as it was
    MAPPED_BAD_SCHEDULE,       // a schedule was refused by the block functions; as it was
    MAPPED_FIRST_VIEW_FAILED,  // the first view, or memory for the run, was refused; as it was
    MAPPED_INTERRUPTED,        // a handled signal came before the last block; as it was
    MAPPED_VIEW_FAILED,        // a later view could not be mapped; as it was
    MAPPED_FILE_CHANGED,       // a page went away under a view (SIGBUS): partly transformed
    MAPPED_NOT_RESTORED,       // putting the blocks back failed: partly transformed
};

struct mapped_outcome {
    mapped_result result = MAPPED_DONE;
    bool touched = false;         // some block was written (and perhaps put back)
    bool release_failed = false;  // a view could not be released (or flushed, on Windows)
};

// Both schedules, ready: the run needs the other direction to put blocks back.
struct transform_keys {
    bool encrypt = false;
    const enc_schedule* enc = nullptr;
    const dec_schedule* dec = nullptr;
};

// Transforms the file of `mf` (open, its mapping created, no view of its own mapped) in place,
// byte for byte as encrypt_in_place / decrypt_in_place would on the whole file, whatever
// `threads` is (the most threads to use, this one included; at least 1 is used). Every view it
// maps is released before it returns; it never flushes. Files of any length work with views of a
// bounded size, so address space and memory stay bounded too (tests shrink them through
// ostrel/test_hooks.h).
//
// Between steps of its work each thread looks at platform::stop_requested() (platform/signals.h):
// once a handled signal has come, the run stops and puts back what it had done, unless the last
// block had been transformed already. Signals that come while blocks are put back change nothing.
[[nodiscard]] mapped_outcome transform_mapped_file(const platform::mapped_file& mf,
                                                   const transform_keys& keys, unsigned threads);
