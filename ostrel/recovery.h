// SPDX-License-Identifier: MIT
// The next run after a crash: the journal's recorded range classified sector by sector, then the
// whole file taken to the state the new command asks for, with records of its own, so that a
// recovery killed again is recovered again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ostrel/journal.h"
#include "ostrel/mapped_transform.h"
#include "platform/mapped_file.h"

enum recovery_status : int {
    RECOVERY_DONE = 0,   // every block in the state asked for; the journal is removed
    RECOVERY_WRONG_KEY,  // the journal's key check is another key's: nothing changed
    RECOVERY_MISFIT,     // the journal does not fit the file: nothing changed
    RECOVERY_FAILED,     // a view, a write-back or the journal failed; the journal stays
};

struct recovery_outcome {
    recovery_status status = RECOVERY_DONE;
    std::string line;  // what was found and done, or why nothing was
};

// How many whole blocks of each sector of the record's range have moved already (0: as it was,
// all: done), from the checks of its content before the move. False when a sector fits no state,
// or the zone lies outside the file. `keys.encrypt` is the journal's direction.
[[nodiscard]] bool classify_zone(const platform::mapped_file& mf, const transform_keys& keys,
                                 const journal_keys& jkeys, const journal_record& r,
                                 std::vector<std::uint32_t>& moved);

// True when every sentinel of `r` that the file still holds is in state B (taken back, it has
// the content its check was made of). `keys.encrypt` is the journal's direction.
[[nodiscard]] bool sentinels_fit(const platform::mapped_file& mf, const journal_header& h,
                                 const journal_record& r, const transform_keys& keys,
                                 const journal_keys& jkeys);

// True when the zone that the record after `r` would have moved is still as `r` found it (every
// sector's check the one `r` holds for it), or when no record can follow `r`: the proof that a
// damaged slot beside `r` may be passed over.
[[nodiscard]] bool next_zone_as_it_was(const platform::mapped_file& mf, const journal_header& h,
                                       const journal_record& r, const journal_keys& jkeys);

// True when the journal's header and its newest record fit the file (its length, the zone
// inside it, the key check; with `check_zone` also every sector of the zone, the sentinels, and
// the next zone when a slot is damaged).
[[nodiscard]] bool journal_fits(const platform::mapped_file& mf, const journal_file& j,
                                const transform_keys& keys, const journal_keys& jkeys,
                                bool check_zone);

// Recovers the file of `mf` (open, its mapping created) from the open journal `j`, to every
// block encrypted when `want_encrypt`, else every block plain. A journal whose newest record says
// the run stopped with code 6 also takes a file shorter than it was: every whole block it still
// holds whose state the checks tell, and plain bytes at its end through its own tail step; the
// bytes that the checks cannot tell (a sector of the zone that the new end cuts) and pieces of
// encrypted blocks cut in two are left as they are, and the line names them. The schedules are
// those of the new command's key; `keys.encrypt` is ignored.
[[nodiscard]] recovery_outcome recover_file(const platform::mapped_file& mf, journal_file& j,
                                            bool record_found, transform_keys keys,
                                            const journal_keys& jkeys, bool want_encrypt,
                                            unsigned threads);
