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

struct tail_write_job {
    std::uint8_t* to;
    const std::uint8_t* from;
    std::size_t length;
};

void tail_write_work(void* arg) {
    auto* job = static_cast<tail_write_job*>(arg);
    std::memcpy(job->to, job->from, job->length);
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
    return classify_zone(mf, run, jkeys, r, moved);
}

recovery_outcome recover_file(const platform::mapped_file& mf, journal_file& j, bool record_found,
                              transform_keys keys, const journal_keys& jkeys, bool want_encrypt,
                              unsigned threads) {
    recovery_outcome out;
    const journal_header& h = j.header();
    const std::uint64_t length = platform::file_length(mf);
    const std::uint64_t whole_end = whole_blocks_end(length);
    keys.encrypt = h.encrypt;
    const std::string misfit_start = "The journal " + j.path() + " does not fit this file (";
    const std::string misfit_end =
        "): nothing was changed. Deleting the journal gives up the only record of which blocks "
        "the interrupted run had transformed, and the file may then stay a mix that no run "
        "can sort out\n";
    if (std::memcmp(h.key_check, jkeys.key_check, 16) != 0) {
        out.status = RECOVERY_WRONG_KEY;
        out.line = "an interrupted run of this file needs the key it was started with\n";
        return out;
    }
    if (h.file_length != length) {
        out.status = RECOVERY_MISFIT;
        out.line = misfit_start + "its length differs" + misfit_end;
        return out;
    }
    const journal_record r = j.latest();
    if (record_found && !zone_in_file(r, length, record_span(h))) {
        out.status = RECOVERY_MISFIT;
        out.line = misfit_start + "its zone lies outside the file" + misfit_end;
        return out;
    }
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
        platform::file_view v;
        if (!platform::map_part(mf, r.zone_start, r.tail_length, v)) {
            out.status = RECOVERY_FAILED;
            return out;
        }
        tail_write_job job{v.data, form, r.tail_length};
        const bool ok = platform::run_guarded(tail_write_work, &job) &&
                        platform::sync_view_range(mf, v, r.zone_start, r.tail_length);
        (void)platform::unmap_part(v);
        if (!ok) {
            out.status = RECOVERY_FAILED;
            return out;
        }
        boundary = whole_end;
        tail_in_target = true;
    } else if (record_found) {
        std::vector<std::uint32_t> moved;
        if (!classify_zone(mf, keys, jkeys, r, moved)) {
            out.status = RECOVERY_MISFIT;
            out.line = misfit_start +
                       "a sector of its zone fits no state: the file changed after the crash" +
                       misfit_end;
            return out;
        }
        platform::file_view v;
        if (!platform::map_part(mf, r.zone_start,
                                static_cast<std::size_t>(r.zone_end - r.zone_start), v)) {
            out.status = RECOVERY_FAILED;
            return out;
        }
        finish_job job{&keys, &r, v.data, &moved};
        const bool ok =
            platform::run_guarded(finish_work, &job) &&
            platform::sync_view_range(mf, v, r.zone_start,
                                      static_cast<std::size_t>(r.zone_end - r.zone_start));
        (void)platform::unmap_part(v);
        if (!ok) {
            out.status = RECOVERY_FAILED;
            return out;
        }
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
    if (moved.result != MAPPED_DONE) {
        out.status = RECOVERY_FAILED;
        return out;
    }
    out.status = RECOVERY_DONE;
    char line[400];
    std::snprintf(line, sizeof line, "Recovered %s: every block is now %s\n", found,
                  want_encrypt ? "encrypted" : "decrypted");
    out.line = line;
    return out;
}
