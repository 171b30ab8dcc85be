// SPDX-License-Identifier: MIT
// Ostrel's work on a mapped file: the file in windows (views of a bounded size, one after the
// other), each window in zones, the whole blocks of a zone split into slices that several
// threads transform, then the tail step as the last zone; a signal or a failed view stops the run
// at the end of a zone and every transformed block is put back. With a journal, a record covering
// a zone is durable before any block of it changes; the zone's write-back is started and waited
// for only after the next zone has moved, before the record that no longer covers it, so the
// storage works while the threads do; a crash at any instant leaves a file the journal describes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "aes/aes.h"
#include "ostrel/journal.h"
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
    MAPPED_JOURNAL_FAILED,     // the first record failed before any block moved; as it was
};
// A journal record or a zone's sync that fails once a block has moved stops the run where it is
// (MAPPED_NOT_RESTORED): no block moves without a record, and the journal stays.

// Whether a run's journal may be removed after an end with `r`, once the file is durable: the
// transform's ends alone decide it. Not after a partly transformed end, which the journal
// describes for the next run's recovery.
[[nodiscard]] bool journal_may_go(mapped_result r);

struct mapped_outcome {
    mapped_result result = MAPPED_DONE;
    bool touched = false;         // some block was written (and perhaps put back)
    bool release_failed = false;  // a view could not be released (or flushed, on Windows)
    int view_error =
        0;  // MAPPED_FIRST_VIEW_FAILED, MAPPED_VIEW_FAILED: the system's reason, if any
};

// How a run's forward pass and its put-back ended, as transform_mapped_file found them.
enum class forward_end { done, signal, view_failed, file_changed, journal_failed };
enum class put_back_end { done, file_changed, failed };

struct mapped_run_facts {
    forward_end forward = forward_end::done;
    put_back_end put_back = put_back_end::done;  // only read when the forward pass stopped
    bool release_failed = false;
};

// The outcome those facts make (every block had been touched by then): a page gone anywhere is
// MAPPED_FILE_CHANGED, a put-back that did not finish MAPPED_NOT_RESTORED, and a finished one
// names why the run stopped.
[[nodiscard]] mapped_outcome mapped_outcome_of(const mapped_run_facts& facts);

// Both schedules, ready: the run needs the other direction to put blocks back.
struct transform_keys {
    bool encrypt = false;
    const aes::enc_schedule* enc = nullptr;
    const aes::dec_schedule* dec = nullptr;
};

// The journal a run writes its records to; without a file the run is not protected against a
// crash and writes no records.
struct journal_link {
    journal_file* file = nullptr;
    const journal_keys* keys = nullptr;
};

// The zone size a run uses for a file of `length` bytes (whole sectors), so the journal can be
// sized before the run: its records are bounded by it.
[[nodiscard]] std::uint64_t mapped_zone_bytes();

// Transforms the file of `mf` (open, its mapping created, no view of its own mapped) in place,
// byte for byte as encrypt_in_place / decrypt_in_place would on the whole file, whatever
// `threads` is (the most threads to use, this one included; at least 1 is used). Every view it
// maps is released before it returns; it never flushes the whole file (the zones' pages are
// synced one by one when a journal is linked). Files of any length work with views of a
// bounded size, so address space and memory stay bounded too (tests shrink them through
// ostrel/test_hooks.h). The pages of a last zone that no tail step follows are left to the
// caller, which flushes the whole file (platform::sync_file) before it removes the journal.
//
// Between zones the run looks at platform::stop_requested() (platform/signals.h): once a handled
// signal has come, the run stops and puts back what it had done, unless the last block had been
// transformed already. Signals that come while blocks are put back change nothing.
namespace varnix_ostrel::platform {
class progress_line;
}

// Where the transform reports the bytes of its passes, for a progress display (platform/
// progress.h); null, the default, for nowhere. Set around a run by the thread that runs it. A
// put-back starts the line again over what goes back; a zone's sync shows as writing to disk.
void report_transform_progress(varnix_ostrel::platform::progress_line* line);

[[nodiscard]] mapped_outcome transform_mapped_file(const platform::mapped_file& mf,
                                                   const transform_keys& keys, unsigned threads,
                                                   const journal_link& journal = {});

// Moves the whole-block bytes [from, to) of the file zone by zone between state A (as before the
// journal's run) and state B (transformed the way `keys.encrypt` says): toward B in ascending
// zones, then the tail step when `to` is where the whole blocks end and the file has a tail;
// toward A in descending zones. `from` and `to` are zone boundaries (or where the whole blocks
// end). Records of `move` are written as in a run when a journal is linked. Used by a
// recovery; never stops for a signal. MAPPED_DONE when every zone moved.
[[nodiscard]] mapped_outcome move_mapped_zones(const platform::mapped_file& mf,
                                               const transform_keys& keys, unsigned threads,
                                               const journal_link& journal, std::uint64_t from,
                                               std::uint64_t to, bool toward_b, std::uint32_t move);

// Where the whole blocks before the tail step end, for a file of `length` bytes.
[[nodiscard]] std::uint64_t whole_blocks_end(std::uint64_t length);
