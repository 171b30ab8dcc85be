// SPDX-License-Identifier: MIT
// The windowed, zoned, sliced, multi-threaded transform of a mapped file and its way back; the
// contract is in the header. The run's plan, the put-back after a fault and the outcome live
// here; the parallel transform is parallel_pass.cpp, zones and their records zone_moves.cpp, and
// what they share ostrel/mapped_internal.h.
#include "ostrel/mapped_transform.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "ostrel/mapped_internal.h"
#include "ostrel/test_hooks.h"
#include "platform/error_text.h"
#include "platform/fault_guard.h"
#include "platform/journal_file.h"
#include "platform/mapped_file.h"
#include "platform/progress.h"
#include "platform/signals.h"
#include "platform/threads.h"

// The run's internals by their short names: this file is one of the run's parts.
using namespace mapped_internal;

namespace {

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// A thread calls the block functions for this much at a time: about a tenth of a millisecond.
constexpr std::uint64_t default_step = 256 * 1024;
// Two zones a window: the next window is mapped ahead for the checks of its first zones and an
// old one released in the background, so only the run's last window is released on its own
// time, and the pages mapped at once stay about two windows. 256 MiB windows measured 1.16 times
// the time of these on 512 MiB (tmpfs, 15 threads) and held half as many pages again.
constexpr std::uint64_t default_window = 128 * mib;
// A zone is what a run moves and syncs at a time, and a record covers the zone being written
// back and the next: its record (8 bytes a sector, 1 MiB a zone here) and the record's sync are
// paid once per zone, so larger zones cost less; smaller ones answer a signal sooner and keep
// the journal small.
constexpr std::uint64_t default_zone = 64 * mib;
// Slices of this size at most, so that threads that finish early find work left.
constexpr std::uint64_t max_slice = 16 * mib;
// Smaller slices cost more claims than they win in balance.
constexpr std::uint64_t min_slice = 256 * 1024;
// Below this the file is done on the calling thread alone: measured here (tmpfs, 15 cores),
// threads made files of 1 to 4 MiB 4-11 % slower, and sped up those of 8 MiB and more.
constexpr std::uint64_t default_parallel_from = 4 * mib;
// And no more threads than one for each MiB of whole blocks: at 4 MiB, 4 threads beat 16.
constexpr std::uint64_t bytes_per_thread = 1 * mib;

std::uint64_t round_up(std::uint64_t n, std::uint64_t unit) {
    return (n + unit - 1) / unit * unit;
}

}  // namespace

namespace mapped_internal {

namespace {

// After a fault in the transform of [start, end) while the file is still whole: every slice's
// transformed blocks put back at once, and made durable before any later record, which would
// take the zone as it was. False when that cannot be done (a fault in doubt or again, the file
// cut short, a failed sync); the zone then stays as it is, for its record to recover.
bool undo_faulted_zone(run_state& s, std::uint64_t start, std::uint64_t end) {
    if (s.fault_in_doubt.load() || !platform::still_whole(*s.mf)) return false;
    s.encrypting = !s.encrypting;
    for (std::size_t i = 0; i < s.slice_done.size(); ++i) {
        if (s.slice_done[i] == 0) continue;
        const std::uint64_t offset = start + i * s.slice_bytes;
        std::uint64_t done = 0;
        slice_job job{&s,
                      offset / s.slice_bytes,
                      offset,
                      s.view.data + (offset - s.view.offset),
                      s.slice_done[i],
                      &done,
                      false};
        if (!platform::run_guarded(work_on_slice, &job)) return false;
    }
    return platform::sync_view_range(*s.mf, s.view, start, static_cast<std::size_t>(end - start));
}

}  // namespace

// A fault in a pass over [start, end): a page of a whole file that could not be had, the zone
// as it was; or a file changed under the run.
zone_end after_fault(run_state& s, std::uint64_t start, std::uint64_t end) {
    if (s.kind == PASS_CHECKS) {
        return platform::still_whole(*s.mf) ? ZONES_PAGE_FAILED : ZONES_FAULT;
    }
    return undo_faulted_zone(s, start, end) ? ZONES_PAGE_FAILED : ZONES_FAULT;
}

}  // namespace mapped_internal

namespace {

std::uint64_t choose_slice(std::uint64_t whole_end, std::uint64_t zone, unsigned threads) {
    if (ostrel_test_hooks.mapped_transform.slice_bytes != 0)
        return round_up(ostrel_test_hooks.mapped_transform.slice_bytes, journal_sector);
    if (threads <= 1) return max_slice;
    // About four slices a thread in a zone.
    const std::uint64_t even = std::min(whole_end, zone) / (std::uint64_t{threads} * 4);
    return round_up(std::clamp(even, min_slice, max_slice), 4096);
}

// Sizes, threads and the journal for a run on `mf`.
void plan(run_state& s, const platform::mapped_file& mf, const transform_keys& keys,
          unsigned threads, const journal_link& journal) {
    const mapped_transform_seams& seams = ostrel_test_hooks.mapped_transform;
    s.mf = &mf;
    s.keys = keys;
    s.journal = journal;
    s.journal_ok = journal.file != nullptr && journal.keys != nullptr;
    s.length = platform::file_length(mf);
    s.whole_end = whole_blocks_end(s.length);
    const std::uint64_t parallel_from =
        seams.parallel_from != 0 ? seams.parallel_from : default_parallel_from;
    if (threads == 0 || s.whole_end < parallel_from) threads = 1;
    if (seams.parallel_from == 0 && threads > s.whole_end / bytes_per_thread)
        threads = static_cast<unsigned>(std::max<std::uint64_t>(1, s.whole_end / bytes_per_thread));
    if (threads > platform::aes_threads_limit) threads = platform::aes_threads_limit;
    s.threads = threads;
    const std::uint64_t window_target =
        round_up(seams.window_bytes != 0 ? seams.window_bytes : default_window, journal_sector);
    s.zone_bytes = std::min(mapped_zone_bytes(), window_target);
    // A record never covers more than the journal's slots were made for.
    if (s.journal_ok) {
        s.zone_bytes = std::min(s.zone_bytes, journal.file->header().zone_bytes);
        s.zones_per_record = static_cast<unsigned>(zones_per_record(journal.file->header()));
    }
    s.slice_bytes = choose_slice(s.whole_end, s.zone_bytes, threads);
    s.window_bytes = round_up(window_target, s.zone_bytes);
    s.step_bytes =
        seams.step_bytes != 0 ? round_up(seams.step_bytes, journal_sector) : default_step;
}

bool schedules_ok(const transform_keys& keys) {
    // 0 blocks check the round tag without writing: a refused schedule touches nothing.
    return aes::encrypt_blocks(nullptr, nullptr, 0, keys.enc) == 0 &&
           aes::decrypt_blocks(nullptr, nullptr, 0, keys.dec) == 0;
}

forward_end forward_end_of(zone_end e) {
    switch (e) {
        case ZONES_DONE:
            return forward_end::done;
        case ZONES_STOPPED:
            return forward_end::signal;
        case ZONES_FAULT:
            return forward_end::file_changed;
        case ZONES_JOURNAL:
        case ZONES_PAGE_FAILED:
            return forward_end::journal_failed;
        default:
            return forward_end::view_failed;
    }
}

// A page went away: the newest record, which still describes the file, written once more saying
// so, for a recovery of a file cut short since. Without a record or a working journal there is
// nothing to mark; the older slot keeps the record should this write fail.
void mark_file_changed(run_state& s) {
    if (!s.journal_ok || s.journal.file->latest().sequence == 0) return;
    journal_record r = s.journal.file->latest();
    r.reason = REASON_FILE_CHANGED;
    (void)write_record(s, r);
}

}  // namespace

void report_transform_progress(varnix_ostrel::platform::progress_line* line) {
    progress = line;
}

std::uint64_t whole_blocks_end(std::uint64_t length) {
    if (length < block_len) return 0;
    const std::uint64_t tail = length % block_len;
    // With a tail, the last whole block belongs to the tail step.
    return tail == 0 ? length : length - tail - block_len;
}

std::uint64_t mapped_zone_bytes() {
    const std::uint64_t seam = ostrel_test_hooks.mapped_transform.zone_bytes;
    return seam != 0 ? round_up(seam, journal_sector) : default_zone;
}

mapped_outcome transform_mapped_file(const platform::mapped_file& mf, const transform_keys& keys,
                                     unsigned threads, const journal_link& journal) {
    mapped_outcome out;
    if (!schedules_ok(keys)) {
        out.result = MAPPED_BAD_SCHEDULE;
        return out;
    }
    if (platform::file_length(mf) < block_len) {
        out.result = MAPPED_TOO_SHORT;
        return out;
    }
    run_state s;
    plan(s, mf, keys, threads, journal);
    s.flush_after = true;

    // Taken before any block is touched, so a file that cannot be viewed stays as it was.
    platform::clear_last_error();
    if (s.whole_end > 0 && !map_window_of(s, 0)) {
        out.result = MAPPED_FIRST_VIEW_FAILED;
        out.view_error = s.view_error;
        return out;
    }
    out.touched = true;

    std::uint64_t boundary = 0;
    zone_end e = zones_toward_b(s, 0, s.whole_end, MOVE_FORWARD, true, boundary);
    // A signal after the last whole zone but before the tail step still cancels.
    if (e == ZONES_DONE && s.whole_end < s.length) {
        e = platform::stop_requested() ? ZONES_STOPPED : tail_toward_b(s, MOVE_FORWARD);
    }
    // Cut inside its last page by another program, the file raised no fault, and the end of the
    // run read zeros there: not a success.
    if (e == ZONES_DONE && !platform::still_whole(*s.mf)) e = ZONES_FAULT;
    mapped_run_facts facts;
    facts.forward = forward_end_of(e);
    if (e == ZONES_DONE || e == ZONES_FAULT) {
        release_every_view(s);
        facts.release_failed = s.release_failed;
        if (e == ZONES_FAULT) mark_file_changed(s);
        out = mapped_outcome_of(facts);
        if (e == ZONES_DONE && ostrel_test_hooks.mapped_transform.after_last_block != nullptr)
            ostrel_test_hooks.mapped_transform.after_last_block();
        return out;
    }
    // The journal failed: no block may move without a record, so once one has moved the run
    // stops where it is, and the journal, whose newest durable record still describes the file,
    // stays for the next run to recover from. Before the first move there is nothing to undo.
    if (e == ZONES_JOURNAL && s.moved) {
        release_every_view(s);
        facts.release_failed = s.release_failed;
        facts.put_back = put_back_end::failed;
        return mapped_outcome_of(facts);
    }
    // Stopped: every zone done goes back, the last first.
    s.put_back = true;
    if (progress != nullptr) progress->restart(boundary, platform::progress_state::putting_back);
    std::uint64_t back = 0;
    const zone_end b = zones_toward_a(s, 0, boundary, MOVE_PUT_BACK,
                                      e == ZONES_STOPPED ? REASON_SIGNAL : REASON_NONE, back);
    release_every_view(s);
    facts.release_failed = s.release_failed;
    facts.put_back = b == ZONES_DONE    ? put_back_end::done
                     : b == ZONES_FAULT ? put_back_end::file_changed
                                        : put_back_end::failed;
    if (b == ZONES_FAULT) mark_file_changed(s);
    out = mapped_outcome_of(facts);
    if (out.result == MAPPED_VIEW_FAILED) out.view_error = s.view_error;
    return out;
}

bool journal_may_go(mapped_result r) {
    // Every other end leaves the file in one whole state: as it was, or done.
    return r != MAPPED_FILE_CHANGED && r != MAPPED_NOT_RESTORED;
}

mapped_outcome mapped_outcome_of(const mapped_run_facts& facts) {
    mapped_outcome out;
    out.touched = true;
    out.release_failed = facts.release_failed;
    switch (facts.forward) {
        case forward_end::done:
            out.result = MAPPED_DONE;
            return out;
        case forward_end::file_changed:
            out.result = MAPPED_FILE_CHANGED;
            return out;
        default:
            break;
    }
    if (facts.put_back == put_back_end::file_changed) {
        out.result = MAPPED_FILE_CHANGED;
    } else if (facts.put_back == put_back_end::failed) {
        out.result = MAPPED_NOT_RESTORED;
    } else if (facts.forward == forward_end::signal) {
        out.result = MAPPED_INTERRUPTED;
    } else if (facts.forward == forward_end::journal_failed) {
        out.result = MAPPED_JOURNAL_FAILED;
    } else {
        out.result = MAPPED_VIEW_FAILED;
    }
    return out;
}

mapped_outcome move_mapped_zones(const platform::mapped_file& mf, const transform_keys& keys,
                                 unsigned threads, const journal_link& journal, std::uint64_t from,
                                 std::uint64_t to, bool toward_b, std::uint32_t move) {
    mapped_outcome out;
    if (!schedules_ok(keys)) {
        out.result = MAPPED_BAD_SCHEDULE;
        return out;
    }
    run_state s;
    plan(s, mf, keys, threads, journal);
    out.touched = true;
    std::uint64_t boundary = 0;
    zone_end e = toward_b ? zones_toward_b(s, from, to, move, false, boundary)
                          : zones_toward_a(s, from, to, move, REASON_NONE, boundary);
    if (e == ZONES_DONE && toward_b && to == s.whole_end && s.whole_end < s.length)
        e = tail_toward_b(s, move);
    release_every_view(s);
    out.release_failed = s.release_failed;
    switch (e) {
        case ZONES_DONE:
            out.result = MAPPED_DONE;
            break;
        case ZONES_FAULT:
            out.result = MAPPED_FILE_CHANGED;
            break;
        case ZONES_JOURNAL:
            out.result = MAPPED_JOURNAL_FAILED;
            break;
        default:
            out.result = MAPPED_NOT_RESTORED;
            break;
    }
    return out;
}
