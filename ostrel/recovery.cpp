// SPDX-License-Identifier: MIT
// Recovery from the journal; the contract is in the header. The file is always "B before a
// boundary, A after it" except the recorded range (one or two zones), so the recovery first
// completes that range the way it was moving (under the same record: killed during it, the next
// run finds the same record and the same kinds of sectors), then moves the rest like a run.
#include "ostrel/recovery.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "ostrel/test_hooks.h"
#include "ostrel/transform.h"
#include "platform/fault_guard.h"
#include "platform/journal_file.h"

namespace {

constexpr std::uint64_t block_len = 16;

void apply(const transform_keys& keys, bool encrypting, std::uint8_t* data, std::size_t blocks) {
    if (blocks == 0) return;
    if (encrypting) {
        (void)aes::encrypt_blocks(data, data, blocks, keys.enc);
    } else {
        (void)aes::decrypt_blocks(data, data, blocks, keys.dec);
    }
}

bool is_tail_record(const journal_record& r) {
    return r.tail_length != 0;
}

// The range lies where a record of this file may put it.
bool zone_in_file(const journal_record& r, std::uint64_t length, std::uint64_t span_bytes) {
    const std::uint64_t whole_end = whole_blocks_end(length);
    if (is_tail_record(r))
        return r.zone_start == whole_end && r.zone_end == length && whole_end < length;
    return r.zone_start % journal_sector == 0 && r.zone_start < r.zone_end &&
           r.zone_end <= whole_end && r.zone_end - r.zone_start <= span_bytes &&
           (r.zone_end % journal_sector == 0 || r.zone_end == whole_end);
}

struct classify_job {
    const transform_keys* keys;
    const journal_keys* jkeys;
    const journal_record* r;
    const std::uint8_t* data;  // the zone's first byte
    std::vector<std::uint32_t>* moved;
    bool fits;
};

// For each sector: the first k blocks moved and the rest as they were, for the one k whose
// content before (the moved ones moved back) has the recorded check. k = 0 and k = all first:
// they are the common ones.
void classify_work(void* arg) {
    auto* job = static_cast<classify_job*>(arg);
    const journal_record& r = *job->r;
    const bool moving_encrypts = moves_toward_b(r.move) == job->keys->encrypt;
    const std::uint64_t span = r.zone_end - r.zone_start;
    std::uint8_t back[journal_sector];
    std::uint8_t candidate[journal_sector];
    job->moved->assign(r.checks.size(), 0);
    for (std::size_t i = 0; i < r.checks.size(); ++i) {
        const std::uint64_t at = i * journal_sector;
        const std::size_t n = static_cast<std::size_t>(std::min(journal_sector, span - at));
        const std::size_t blocks = n / block_len;
        const std::uint8_t* sector = job->data + at;
        std::memcpy(back, sector, n);
        apply(*job->keys, !moving_encrypts, back, blocks);
        bool found = false;
        for (std::size_t t = 0; t <= blocks && !found; ++t) {
            const std::size_t k = t == 0 ? 0 : t == 1 ? blocks : t - 1;
            if (t > 1 && k >= blocks) break;
            std::memcpy(candidate, back, k * block_len);
            std::memcpy(candidate + k * block_len, sector + k * block_len, n - k * block_len);
            if (sector_check(*job->jkeys, r.zone_start + at, candidate, n) == r.checks[i]) {
                (*job->moved)[i] = static_cast<std::uint32_t>(k);
                found = true;
            }
        }
        if (!found) {
            job->fits = false;
            return;
        }
    }
    job->fits = true;
}

struct finish_job {
    const transform_keys* keys;
    const journal_record* r;
    std::uint8_t* data;
    const std::vector<std::uint32_t>* moved;
};

// Every sector's blocks from its first unmoved one on, the way the zone was moving.
void finish_work(void* arg) {
    auto* job = static_cast<finish_job*>(arg);
    const journal_record& r = *job->r;
    const bool moving_encrypts = moves_toward_b(r.move) == job->keys->encrypt;
    const std::uint64_t span = r.zone_end - r.zone_start;
    for (std::size_t i = 0; i < job->moved->size(); ++i) {
        const std::uint64_t at = i * journal_sector;
        const std::size_t blocks =
            static_cast<std::size_t>(std::min(journal_sector, span - at) / block_len);
        const std::size_t k = (*job->moved)[i];
        apply(*job->keys, moving_encrypts, job->data + at + k * block_len, blocks - k);
    }
}

const char* move_name(std::uint32_t move) {
    switch (move) {
        case MOVE_FORWARD:
            return "going forward";
        case MOVE_PUT_BACK:
            return "putting blocks back";
        case MOVE_FINISHING:
            return "being recovered forward";
        default:
            return "being recovered backward";
    }
}

// A durable point of the cut file's recovery, where a test may note what the storage has.
// A record's sync passes no range; a sync of the file's pages passes what it made durable.
bool durable(bool ok, std::uint64_t start = 0, std::uint64_t end = 0) {
    if (ok) note_durable_point(start, end);
    return ok;
}

// The recorded zone `r` finished the way it was moving: each sector sorted by the checks and
// its blocks still to move moved, then synced. False when it failed; `fits` false when a sector
// fits no state (nothing was changed then).
bool finish_zone(const platform::mapped_file& mf, const transform_keys& keys,
                 const journal_keys& jkeys, const journal_record& r, bool& fits) {
    std::vector<std::uint32_t> moved;
    fits = classify_zone(mf, keys, jkeys, r, moved);
    if (!fits) return false;
    platform::file_view v;
    const std::size_t span = static_cast<std::size_t>(r.zone_end - r.zone_start);
    if (!platform::map_part(mf, r.zone_start, span, v)) return false;
    finish_job job{&keys, &r, v.data, &moved};
    const bool ok = platform::run_guarded(finish_work, &job) &&
                    durable(platform::sync_view_range(mf, v, r.zone_start, span), r.zone_start,
                            r.zone_start + span);
    (void)platform::unmap_part(v);
    return ok;
}

// ---- A file cut short after a code-6 stop ----
//
// The run's record (reason 6) still tells the state of every whole block the file kept, except
// those of a sector of its zone that the new end cuts: their check covered bytes that are gone.
// So the recovery keeps to the whole blocks before `known_end`, B before `boundary` and A from
// there, and the bytes after them (a piece of a block, a sector cut, the old tail step's) are
// plaintext the new end step can use, a piece of ciphertext whose block is gone, or of a state
// the journal cannot tell. Its own records carry reason 6 too, with known_end and the kind of
// end in their first 9 tail bytes, so that a recovery killed is recovered the same way.

enum cut_end : std::uint8_t { END_PLAIN = 1, END_CIPHER = 2, END_UNKNOWN = 3 };

struct cut_state {
    std::uint64_t boundary = 0;
    std::uint64_t known_end = 0;   // a multiple of 16, at most the file's length
    std::uint8_t end = END_PLAIN;  // what the bytes from known_end on are
};

bool is_cut_recovery_record(const journal_record& r) {
    return r.reason == REASON_FILE_CHANGED && (r.move == MOVE_FINISHING || r.move == MOVE_UNDOING);
}

void put_cut_state(journal_record& r, const cut_state& c) {
    for (int i = 0; i < 8; ++i) r.tail[i] = static_cast<std::uint8_t>(c.known_end >> (8 * i));
    r.tail[8] = c.end;
}

cut_state cut_state_of(const journal_record& r) {
    cut_state c;
    for (int i = 7; i >= 0; --i) c.known_end = (c.known_end << 8) | r.tail[i];
    c.end = r.tail[8];
    return c;
}

// A record of ours fits the file as it is now.
bool cut_record_fits(const journal_record& r, std::uint64_t length, std::uint64_t span_bytes) {
    if (is_tail_record(r))
        return r.zone_end == length && r.zone_end - r.zone_start >= block_len &&
               r.zone_start % block_len == 0;
    const cut_state c = cut_state_of(r);
    return c.known_end % block_len == 0 && c.known_end <= length && c.end >= END_PLAIN &&
           c.end <= END_UNKNOWN && r.zone_start % journal_sector == 0 &&
           r.zone_start < r.zone_end && r.zone_end <= c.known_end &&
           r.zone_end - r.zone_start <= span_bytes && r.zone_end % block_len == 0;
}

// `length` bytes at `offset` of the file read into `to` (read) or written from `from`, and
// then synced; false when a view, a page or the sync failed.
bool file_bytes(const platform::mapped_file& mf, std::uint64_t offset, std::size_t length,
                std::uint8_t* to, const std::uint8_t* from) {
    platform::file_view v;
    if (!platform::map_part(mf, offset, length, v)) return false;
    bool ok = to != nullptr ? platform::copy_guarded(to, v.data, length)
                            : platform::copy_guarded(v.data, from, length);
    if (ok && to == nullptr)
        ok = durable(platform::sync_view_range(mf, v, offset, length), offset, offset + length);
    (void)platform::unmap_part(v);
    return ok;
}

struct zone_job {
    const transform_keys* keys;
    const journal_keys* jkeys;
    journal_record* r;  // its checks filled here when `checks`
    std::uint8_t* data;
    bool checks;
    bool encrypting;
};

void zone_work(void* arg) {
    auto* job = static_cast<zone_job*>(arg);
    const std::uint64_t span = job->r->zone_end - job->r->zone_start;
    if (job->checks) {
        sector_checks(*job->jkeys, job->r->zone_start, job->data, span, job->r->checks.data());
    } else {
        apply(*job->keys, job->encrypting, job->data, static_cast<std::size_t>(span / block_len));
    }
}

// One zone moved like a run's: its record (reason 6, the cut state) durable first, its pages
// after.
// The range a cut file's recovery moves after [start, end): the zone above (toward B, up to
// known_end, then the end step from `end_step` when there is one) or below. Empty when none
// follows.
struct cut_plan {
    std::uint64_t zone_bytes = 0;
    bool end_step = false;
    std::uint64_t end_step_from = 0;
};

bool next_checks_of(const platform::mapped_file& mf, const journal_keys& jkeys, journal_record& r);

void next_cut_range(const platform::mapped_file& mf, const cut_state& c, const cut_plan& p,
                    std::uint64_t start, std::uint64_t end, bool toward_b, journal_record& r) {
    r.next_start = r.next_end = 0;
    if (toward_b && end < c.known_end) {
        r.next_start = end;
        r.next_end = std::min(end / p.zone_bytes * p.zone_bytes + p.zone_bytes, c.known_end);
    } else if (toward_b && p.end_step) {
        r.next_start = p.end_step_from;
        r.next_end = platform::file_length(mf);
    } else if (!toward_b && start > 0) {
        r.next_start = (start - 1) / p.zone_bytes * p.zone_bytes;
        r.next_end = start;
    }
}

bool move_cut_zone(const platform::mapped_file& mf, const transform_keys& keys,
                   const journal_link& link, const cut_state& c, const cut_plan& p,
                   std::uint64_t start, std::uint64_t end, bool toward_b) {
    journal_record r;
    r.zone_start = start;
    r.zone_end = end;
    r.move = toward_b ? MOVE_FINISHING : MOVE_UNDOING;
    r.reason = REASON_FILE_CHANGED;
    put_cut_state(r, c);
    r.checks.assign((end - start + journal_sector - 1) / journal_sector, 0);
    if (link.file->header().version >= 3) {
        next_cut_range(mf, c, p, start, end, toward_b, r);
        if (!next_checks_of(mf, *link.keys, r)) return false;
    }
    platform::file_view v;
    if (!platform::map_part(mf, start, static_cast<std::size_t>(end - start), v)) return false;
    zone_job job{&keys, link.keys, &r, v.data, true, toward_b == keys.encrypt};
    bool ok = platform::run_guarded(zone_work, &job) && durable(link.file->write_record(r));
    job.checks = false;
    ok = ok && platform::run_guarded(zone_work, &job) &&
         durable(platform::sync_view_range(mf, v, start, static_cast<std::size_t>(end - start)),
                 start, end);
    (void)platform::unmap_part(v);
    return ok;
}

// The whole blocks before known_end taken to B (ascending zones from the boundary) or to A
// (descending ones down to 0).
bool move_cut_body(const platform::mapped_file& mf, const transform_keys& keys,
                   const journal_link& link, const cut_state& c, bool target_b, const cut_plan& p) {
    const std::uint64_t zone_bytes = p.zone_bytes;
    if (target_b) {
        for (std::uint64_t at = c.boundary; at < c.known_end;) {
            const std::uint64_t end =
                std::min(at / zone_bytes * zone_bytes + zone_bytes, c.known_end);
            if (!move_cut_zone(mf, keys, link, c, p, at, end, true)) return false;
            at = end;
        }
        return true;
    }
    for (std::uint64_t at = c.boundary; at > 0;) {
        const std::uint64_t start = (at - 1) / zone_bytes * zone_bytes;
        if (!move_cut_zone(mf, keys, link, c, p, start, at, false)) return false;
        at = start;
    }
    return true;
}

}  // namespace

bool classify_zone(const platform::mapped_file& mf, const transform_keys& keys,
                   const journal_keys& jkeys, const journal_record& r,
                   std::vector<std::uint32_t>& moved) {
    if (is_tail_record(r) || r.zone_end <= r.zone_start || r.zone_end > platform::file_length(mf))
        return false;
    platform::file_view v;
    if (!platform::map_part(mf, r.zone_start, static_cast<std::size_t>(r.zone_end - r.zone_start),
                            v))
        return false;
    classify_job job{&keys, &jkeys, &r, v.data, &moved, false};
    const bool ran = platform::run_guarded(classify_work, &job);
    (void)platform::unmap_part(v);
    return ran && job.fits;
}

bool sentinels_fit(const platform::mapped_file& mf, const journal_header& h,
                   const journal_record& r, const transform_keys& keys, const journal_keys& jkeys) {
    const std::uint64_t whole_end = whole_blocks_end(platform::file_length(mf));
    std::uint8_t sector[journal_sector];
    for (const journal_record::sentinel& t : r.sentinels) {
        // A file cut short since keeps only the sentinels it still holds.
        if (t.offset >= whole_end) continue;
        const std::size_t n = static_cast<std::size_t>(
            std::min(journal_sector, whole_end - t.offset) / block_len * block_len);
        if (!file_bytes(mf, t.offset, n, sector, nullptr)) return false;
        // In B: taken back to A, the content the check was made of.
        apply(keys, !h.encrypt, sector, n / block_len);
        if (sector_check(jkeys, t.offset, sector, n) != t.check) return false;
    }
    return true;
}

bool next_zone_as_it_was(const platform::mapped_file& mf, const journal_header& h,
                         const journal_record& r, const journal_keys& jkeys) {
    const std::uint64_t length = platform::file_length(mf);
    if (h.version < 3) return false;
    if (r.next_end == r.next_start) {
        // Nothing follows a range that reaches the end moving up, or the start moving down.
        if (is_tail_record(r)) return true;
        if (!moves_toward_b(r.move)) return r.zone_start == 0 && r.sequence != 0;
        if (is_cut_recovery_record(r)) return r.zone_end == cut_state_of(r).known_end;
        return r.zone_end == length;
    }
    journal_record now = r;
    if (r.next_end > length) {
        // A file cut short since (a code-6 stop): the sectors of the range it still holds whole
        // must be as they were; one it cuts cannot be shown to be.
        if (r.reason != REASON_FILE_CHANGED || r.next_end - r.next_start < journal_sector)
            return false;
        if (r.next_start >= length) return true;
        // Of a sector the new end cuts, no whole block may be left: the recovery takes those as
        // they were, which the checks of their sector can no longer show.
        const std::uint64_t kept = (length - r.next_start) / journal_sector;
        if (length - (r.next_start + kept * journal_sector) >= block_len) return false;
        if (kept == 0) return true;
        now.next_end = r.next_start + kept * journal_sector;
        return next_checks_of(mf, jkeys, now) &&
               std::equal(now.next_checks.begin(), now.next_checks.end(), r.next_checks.begin());
    }
    return next_checks_of(mf, jkeys, now) && now.next_checks == r.next_checks;
}

namespace {

// The checks of r's next range as the file holds it now: of each sector, or (a range that is no
// whole number of blocks: a tail step) of its bytes padded to 32.
bool next_checks_of(const platform::mapped_file& mf, const journal_keys& jkeys, journal_record& r) {
    r.next_checks.clear();
    const std::size_t span = static_cast<std::size_t>(r.next_end - r.next_start);
    if (span == 0) return true;
    if (span % block_len != 0) {
        std::uint8_t bytes[32] = {};
        if (span > sizeof bytes || !file_bytes(mf, r.next_start, span, bytes, nullptr))
            return false;
        r.next_checks.assign(1, tail_zone_check(jkeys, r.next_start, bytes, span));
        return true;
    }
    std::vector<std::uint8_t> bytes(span);
    if (!file_bytes(mf, r.next_start, span, bytes.data(), nullptr)) return false;
    r.next_checks.assign((span + journal_sector - 1) / journal_sector, 0);
    sector_checks(jkeys, r.next_start, bytes.data(), span, r.next_checks.data());
    return true;
}

}  // namespace

bool journal_fits(const platform::mapped_file& mf, const journal_file& j,
                  const transform_keys& keys, const journal_keys& jkeys, bool check_zone) {
    const journal_header& h = j.header();
    if (h.file_length != platform::file_length(mf)) return false;
    if (std::memcmp(h.key_check, jkeys.key_check, 16) != 0) return false;
    const journal_record& r = j.latest();
    if (!zone_in_file(r, h.file_length, record_span(h))) return false;
    if (!check_zone || is_tail_record(r)) return true;
    transform_keys run = keys;
    run.encrypt = h.encrypt;
    std::vector<std::uint32_t> moved;
    if (!classify_zone(mf, run, jkeys, r, moved)) return false;
    return sentinels_fit(mf, h, r, run, jkeys) &&
           (!j.damaged_slot() || next_zone_as_it_was(mf, h, r, jkeys));
}

namespace {

recovery_outcome failed() {
    recovery_outcome out;
    out.status = RECOVERY_FAILED;
    return out;
}

constexpr const char* zone_changed =
    "a sector of its zone fits no state: the file changed after the crash";
constexpr const char* sentinels_changed =
    "the sectors it recorded before its zone are not as the interrupted run left them: this is "
    "not that file, or it changed after the crash";

recovery_outcome misfit(const journal_file& j, const std::string& why) {
    recovery_outcome out;
    out.status = RECOVERY_MISFIT;
    out.line = "The journal " + j.path() + " does not fit this file (" + why +
               "): nothing was changed. Deleting the journal gives up the only record of which "
               "blocks the interrupted run had transformed, and the file may then stay a mix that "
               "no run can sort out\n";
    return out;
}

// A slot that fails its checksum, and the zone its record would have moved has changed (or
// cannot be shown not to have).
recovery_outcome damaged(const journal_file& j) {
    recovery_outcome out;
    out.status = RECOVERY_MISFIT;
    out.line = "The journal " + j.path() +
               " has a damaged record, and the file cannot be shown to be as its other record "
               "describes: nothing was changed. Deleting the journal gives up the only record of "
               "which blocks the interrupted run had transformed\n";
    return out;
}

// From the run's record: its zone's sectors that the file kept whole completed (under the same
// record, so a kill here meets the same record again), and what the rest of the file holds.
bool settle_run_record(const platform::mapped_file& mf, const transform_keys& keys,
                       const journal_keys& jkeys, const journal_header& h, const journal_record& r,
                       cut_state& c, bool& fits) {
    const std::uint64_t length = platform::file_length(mf);
    const std::uint64_t old_whole_end = whole_blocks_end(h.file_length);
    fits = true;
    if (is_tail_record(r)) {
        // Every whole block had moved to B; the old tail step's bytes are in the record.
        if (length <= old_whole_end) {
            c.known_end = length / block_len * block_len;
            c.boundary = c.known_end;
            c.end = !h.encrypt ? END_PLAIN : END_CIPHER;
            return true;
        }
        std::uint8_t plain[32];
        std::memcpy(plain, r.tail, r.tail_length);
        (void)decrypt_in_place(plain, r.tail_length, keys.dec);
        c.known_end = old_whole_end;
        c.boundary = old_whole_end;
        c.end = END_PLAIN;
        return file_bytes(mf, old_whole_end, static_cast<std::size_t>(length - old_whole_end),
                          nullptr, plain);
    }
    const std::uint64_t kept = std::min(length, old_whole_end);
    std::size_t whole = 0;  // sectors of the zone still whole in the file
    while (whole < r.checks.size() &&
           std::min(r.zone_start + (whole + 1) * journal_sector, r.zone_end) <= length)
        ++whole;
    const std::uint64_t whole_end = std::min(r.zone_start + whole * journal_sector, r.zone_end);
    const bool cut = whole < r.checks.size() && r.zone_start + whole * journal_sector < length;
    if (whole > 0) {
        journal_record part = r;
        part.zone_end = whole_end;
        part.checks.resize(whole);
        if (!finish_zone(mf, keys, jkeys, part, fits)) return false;
    }
    c.known_end = cut ? whole_end : kept / block_len * block_len;
    c.boundary = std::min(moves_toward_b(r.move) ? r.zone_end : r.zone_start, c.known_end);
    if (cut) {
        c.end = END_UNKNOWN;
    } else if (length <= old_whole_end) {
        // A piece of the block at known_end, outside the zone: B before it, A after it.
        const bool in_b = c.known_end < r.zone_start;
        c.end = in_b != h.encrypt ? END_PLAIN : END_CIPHER;
    } else {
        // The old tail step's bytes, never begun: A, plain when the run encrypted.
        c.end = h.encrypt ? END_PLAIN : END_CIPHER;
    }
    return true;
}

// The last bytes, plain, taken with the block before them (or as a block of their own) into the
// file's own tail step, so the file is the encryption of what it kept. Its record holds the
// result, like any tail step's.
bool encrypt_cut_end(const platform::mapped_file& mf, const transform_keys& keys,
                     const journal_link& link, const cut_state& c, bool target_b) {
    const std::uint64_t length = platform::file_length(mf);
    const std::uint64_t from =
        length % block_len == 0 ? length - block_len : whole_blocks_end(length);
    const std::size_t n = static_cast<std::size_t>(length - from);
    std::uint8_t bytes[32];
    if (!file_bytes(mf, from, n, bytes, nullptr)) return false;
    // The whole block before known_end, if it is in the step, is encrypted by now.
    if (from < c.known_end) (void)aes::decrypt_blocks(bytes, bytes, 1, keys.dec);
    (void)encrypt_in_place(bytes, n, keys.enc);
    journal_record r;
    r.zone_start = from;
    r.zone_end = length;
    r.move = target_b ? MOVE_FINISHING : MOVE_UNDOING;
    r.reason = REASON_FILE_CHANGED;
    r.tail_length = static_cast<std::uint32_t>(n);
    std::memcpy(r.tail, bytes, n);
    return durable(link.file->write_record(r)) && file_bytes(mf, from, n, nullptr, bytes);
}

// A code-6 journal on a file shorter than it was.
recovery_outcome recover_cut_file(const platform::mapped_file& mf, journal_file& j,
                                  const transform_keys& keys, const journal_keys& jkeys,
                                  bool want_encrypt) {
    const journal_header& h = j.header();
    const journal_record r = j.latest();
    const std::uint64_t length = platform::file_length(mf);
    const bool target_b = want_encrypt == h.encrypt;
    const journal_link link{&j, &jkeys};
    cut_state c;
    bool end_done = false;
    if (!is_cut_recovery_record(r)) {
        if (!zone_in_file(r, h.file_length, record_span(h)))
            return misfit(j, "its zone lies outside the file");
        bool fits = true;
        if (!settle_run_record(mf, keys, jkeys, h, r, c, fits))
            return fits ? failed() : misfit(j, zone_changed);
    } else if (!cut_record_fits(r, length, record_span(h))) {
        return misfit(j, "its zone lies outside the file");
    } else if (is_tail_record(r)) {
        // Our end step: every block before it encrypted, its result in the record.
        std::uint8_t form[32];
        std::memcpy(form, r.tail, r.tail_length);
        if (!want_encrypt) (void)decrypt_in_place(form, r.tail_length, keys.dec);
        if (!file_bytes(mf, r.zone_start, r.tail_length, nullptr, form)) return failed();
        c.known_end = r.zone_start;
        c.boundary = h.encrypt ? r.zone_start : 0;  // where the encrypted blocks are B
        c.end = END_PLAIN;
        end_done = want_encrypt;
    } else {
        c = cut_state_of(r);
        bool fits = true;
        if (!finish_zone(mf, keys, jkeys, r, fits))
            return fits ? failed() : misfit(j, zone_changed);
        c.boundary = moves_toward_b(r.move) ? r.zone_end : r.zone_start;
    }
    const bool has_end = c.known_end < length;
    cut_plan plan;
    plan.zone_bytes = h.zone_bytes;
    plan.end_step =
        has_end && c.end == END_PLAIN && want_encrypt && !end_done && length >= block_len;
    plan.end_step_from = length % block_len == 0 ? length - block_len : whole_blocks_end(length);
    if (!is_cut_recovery_record(r) && h.version >= 3) {
        // The run's record once more, its next range the first this recovery moves: should the
        // record of that move be torn, this one shows whether it had begun.
        journal_record again = j.latest();
        const std::uint64_t b = c.boundary;
        if (target_b) {
            next_cut_range(mf, c, plan, b, b, true, again);
        } else {
            next_cut_range(mf, c, plan, b, b, false, again);
        }
        if (!next_checks_of(mf, jkeys, again) || !durable(j.write_record(again))) return failed();
    }
    if (!move_cut_body(mf, keys, link, c, target_b, plan)) return failed();
    bool end_left = has_end && c.end != END_PLAIN;
    if (has_end && c.end == END_PLAIN && want_encrypt && !end_done) {
        if (length < block_len) {
            end_left = true;
        } else if (!encrypt_cut_end(mf, keys, link, c, target_b)) {
            return failed();
        }
    }

    recovery_outcome out;
    out.status = RECOVERY_DONE;
    char line[600];
    int n = std::snprintf(line, sizeof line,
                          "Recovered a run stopped because the file changed under it, now cut to "
                          "%" PRIu64 " of its %" PRIu64 " bytes: every block it kept is now %s",
                          length, h.file_length, want_encrypt ? "encrypted" : "decrypted");
    if (end_left) {
        const char* why = c.end == END_UNKNOWN
                              ? "the new end cuts a sector the run was changing, so the journal "
                                "cannot tell their state"
                          : c.end == END_CIPHER ? "they are part of an encrypted block whose other "
                                                  "bytes were cut off"
                                                : "too few to encrypt";
        std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n),
                      ", but bytes %" PRIu64 " to %" PRIu64 " were left as they were: %s",
                      c.known_end, length, why);
    }
    out.line = std::string(line) + "\n";
    return out;
}

}  // namespace

recovery_outcome recover_file(const platform::mapped_file& mf, journal_file& j, bool record_found,
                              transform_keys keys, const journal_keys& jkeys, bool want_encrypt,
                              unsigned threads) {
    recovery_outcome out;
    const journal_header& h = j.header();
    const std::uint64_t length = platform::file_length(mf);
    const std::uint64_t whole_end = whole_blocks_end(length);
    keys.encrypt = h.encrypt;
    if (std::memcmp(h.key_check, jkeys.key_check, 16) != 0) {
        out.status = RECOVERY_WRONG_KEY;
        out.line = "an interrupted run of this file needs the key it was started with\n";
        return out;
    }
    // Nothing is written before the file is shown to be in the state the journal describes.
    if (j.damaged_slot() && !next_zone_as_it_was(mf, h, j.latest(), jkeys)) return damaged(j);
    if (record_found && !sentinels_fit(mf, h, j.latest(), keys, jkeys))
        return misfit(j, sentinels_changed);
    if (record_found && j.latest().reason == REASON_FILE_CHANGED && length < h.file_length)
        return recover_cut_file(mf, j, keys, jkeys, want_encrypt);
    if (h.file_length != length || (record_found && is_cut_recovery_record(j.latest())))
        return misfit(j, "its length differs");
    const journal_record r = j.latest();
    if (record_found && !zone_in_file(r, length, record_span(h)))
        return misfit(j, "its zone lies outside the file");
    const bool target_b = want_encrypt == h.encrypt;
    const journal_link link{&j, &jkeys};
    std::uint64_t boundary = 0;  // B before it, A after it, once the recorded zone is complete
    bool tail_in_target = false;
    char found[200];
    if (!record_found) {
        std::snprintf(found, sizeof found, "a run that had changed nothing yet");
    } else {
        std::snprintf(found, sizeof found,
                      "a run stopped while %s in bytes %" PRIu64 " to %" PRIu64, move_name(r.move),
                      r.zone_start, r.zone_end);
    }

    if (record_found && is_tail_record(r)) {
        // The tail's bytes are in the record: written in the form asked for, whatever the file
        // holds there now.
        std::uint8_t form[32];
        std::memcpy(form, r.tail, r.tail_length);
        const bool want_cipher = target_b == h.encrypt;
        if (!want_cipher) (void)decrypt_in_place(form, r.tail_length, keys.dec);
        if (!file_bytes(mf, r.zone_start, r.tail_length, nullptr, form)) return failed();
        boundary = whole_end;
        tail_in_target = true;
    } else if (record_found) {
        bool fits = true;
        if (!finish_zone(mf, keys, jkeys, r, fits))
            return fits ? failed() : misfit(j, zone_changed);
        boundary = moves_toward_b(r.move) ? r.zone_end : r.zone_start;
    }

    mapped_outcome moved{};
    moved.result = MAPPED_DONE;
    if (target_b) {
        if (!tail_in_target && (boundary < whole_end || whole_end < length))
            moved = move_mapped_zones(mf, keys, threads, link, boundary, whole_end, true,
                                      MOVE_FINISHING);
    } else if (boundary > 0) {
        moved = move_mapped_zones(mf, keys, threads, link, 0, boundary, false, MOVE_UNDOING);
    }
    if (moved.result != MAPPED_DONE) return failed();
    out.status = RECOVERY_DONE;
    char line[400];
    std::snprintf(line, sizeof line, "Recovered %s: every block is now %s\n", found,
                  want_encrypt ? "encrypted" : "decrypted");
    out.line = line;
    return out;
}
