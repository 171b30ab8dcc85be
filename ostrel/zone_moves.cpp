// SPDX-License-Identifier: MIT
// Zones and their records in a run on a mapped file: the window mapped, the checks and the
// record of each zone before it moves, its write-back handed to the syncer and waited for before
// the record that no longer covers it, record 0, and the tail step as a zone of its own. A zone,
// once begun, is always completed: a crash then leaves at most the two zones of the newest record
// (the one still being written back and the one after it) whose sectors are each as they were,
// done, or cut after some whole blocks, which the record's checks tell apart.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "ostrel/mapped_internal.h"
#include "ostrel/test_hooks.h"
#include "ostrel/transform.h"
#include "platform/error_text.h"
#include "platform/fault_guard.h"
#include "platform/journal_file.h"
#include "platform/progress.h"
#include "platform/signals.h"
#include "platform/threads.h"

namespace mapped_internal {

namespace {

// The zone's pages durable through a view of just the zone, which maps none of them in, so the
// window the zone was moved in can go before its sync is done and the pages mapped stay one
// window's: msync covers the file's pages of the range whichever view changed them, and on
// Windows the write-back started through the window has written them already.
bool sync_job(const platform::mapped_file& mf, platform::file_view& v, std::uint64_t start,
              std::uint64_t end, bool& release_failed) {
    const bool synced =
        platform::sync_view_range(mf, v, start, static_cast<std::size_t>(end - start));
    if (!platform::unmap_part(v)) release_failed = true;
    return synced;
}

}  // namespace

std::uint64_t zone_syncer::hand(const platform::mapped_file& mf, const platform::file_view& v,
                                std::uint64_t start, std::uint64_t end) {
    if (!tried_) {
        tried_ = true;
        started_ = platform::start_thread(thread_, main, this, worker_stack) == 0;
    }
    const std::size_t length = static_cast<std::size_t>(end - start);
    // Through the view that changed the pages: on Windows that writes them to the file, and the
    // sync through another view finds them written; so a refusal is a failed sync.
    const bool started = platform::start_view_write_back(mf, v, start, length);
    platform::file_view own;
    const bool mapped = platform::map_part(mf, start, length, own);
    const bool unreleased = mapped && !started && !platform::unmap_part(own);
    std::lock_guard<std::mutex> hold(lock_);
    job& j = jobs_[handed_ % ring];
    j.mf = &mf;
    j.view = own;
    j.mapped = mapped && started;
    j.release_only = false;
    if (unreleased) release_failed_ = true;
    j.start = start;
    j.end = end;
    j.ok = false;
    ++handed_;
    if (!started_) {
        j.ok = j.mapped && sync_job(mf, j.view, start, end, release_failed_);
        ++finished_;
    }
    work_.notify_one();
    return handed_;
}

bool zone_syncer::hand_release(const platform::file_view& v) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!started_) return false;
    job& j = jobs_[handed_ % ring];
    j.mf = nullptr;
    j.view = v;
    j.mapped = true;
    j.release_only = true;
    j.ok = false;
    ++handed_;
    work_.notify_one();
    return true;
}

bool zone_syncer::wait(std::uint64_t number) {
    if (number == 0) return true;
    std::unique_lock<std::mutex> hold(lock_);
    done_.wait(hold, [&] { return finished_ >= number; });
    return jobs_[(number - 1) % ring].ok;
}

void zone_syncer::main(void* arg) {
    auto* z = static_cast<zone_syncer*>(arg);
    std::unique_lock<std::mutex> hold(z->lock_);
    for (;;) {
        z->work_.wait(hold, [&] { return z->quit_ || z->finished_ < z->handed_; });
        if (z->finished_ == z->handed_) return;
        job j = z->jobs_[z->finished_ % ring];
        hold.unlock();
        bool release_failed = false;
        bool ok = false;
        if (j.release_only) {
            ok = platform::unmap_part_in_background(j.view);
            release_failed = !ok;
        } else {
            ok = j.mapped && sync_job(*j.mf, j.view, j.start, j.end, release_failed);
        }
        hold.lock();
        if (release_failed) z->release_failed_ = true;
        z->jobs_[z->finished_ % ring].ok = ok;
        ++z->finished_;
        z->done_.notify_all();
    }
}

bool zone_syncer::release_failed() {
    const std::lock_guard<std::mutex> hold(lock_);
    return release_failed_;
}

void zone_syncer::stop() {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        quit_ = true;
    }
    work_.notify_all();
    if (started_) (void)platform::join_thread(thread_);
    started_ = false;
}

void release_every_view(run_state& s) {
    s.syncer.drain();
    release_view(s);
}

void release_view(run_state& s) {
    if (s.syncer.release_failed()) s.release_failed = true;
    // A view that cannot be released stays mapped until the process ends; the run goes on in a
    // view of its own.
    if (s.next_view_mapped && !platform::unmap_part(s.next_view)) s.release_failed = true;
    s.next_view = platform::file_view{};
    s.next_view_mapped = false;
    if (!s.view_mapped) return;
    if (!platform::unmap_part(s.view)) s.release_failed = true;
    s.view = platform::file_view{};
    s.view_mapped = false;
}

namespace {

// A journal step failed: no records for the rest of the run, and no zone waited for any more.
bool end_records(run_state& s) {
    s.journal_ok = false;
    s.syncer.drain();
    s.in_flight = 0;
    return false;
}

}  // namespace

// A journal record written and synced; a failure ends the records for the rest of the run.
bool write_record(run_state& s, journal_record& r) {
    if (!s.journal_ok) return true;
    if (!s.journal.file->write_record(r)) return end_records(s);
    note_durable_point(0, 0);
    return true;
}

namespace {

// Waits for the oldest zone in flight: its pages durable before the record that no longer
// covers it. A failure ends the records as above.
bool land_oldest(run_state& s) {
    const zone_in_flight& z = s.flight[0];
    if (s.journal_ok) {
        if (progress != nullptr) progress->set_state(platform::progress_state::writing_to_disk);
        const bool synced = s.syncer.wait(z.sync);
        if (progress != nullptr)
            progress->set_state(s.put_back ? platform::progress_state::putting_back
                                           : platform::progress_state::working);
        if (!synced) return end_records(s);
        note_durable_point(z.start, z.end);
    }
    if (s.in_flight == 2) std::swap(s.flight[0], s.flight[1]);
    --s.in_flight;
    return true;
}

// Every zone in flight durable: before a record of another kind (the tail's, a put-back's) and
// before the run ends.
bool land_all(run_state& s) {
    while (s.in_flight > 0)
        if (!land_oldest(s)) return false;
    return true;
}

// A view of [offset, offset + length), noting the system's reason for the first one refused.
bool map_noting(run_state& s, std::uint64_t offset, std::size_t length, platform::file_view& v) {
    platform::clear_last_error();
    if (platform::map_part(*s.mf, offset, length, v)) return true;
    if (s.view_error == platform::REASON_NONE) s.view_error = platform::last_error();
    return false;
}

}  // namespace

// Maps the window that holds the whole-block byte at `offset`, unless it is mapped already.
bool map_window_of(run_state& s, std::uint64_t offset) {
    const std::uint64_t start = offset / s.window_bytes * s.window_bytes;
    if (s.view_mapped && s.view.offset == start) return true;
    // Between windows the old one goes on the syncer's thread, while this one goes on; the
    // run's last window goes at its end, so the run knows whether every view went.
    if (s.view_mapped && s.syncer.hand_release(s.view)) {
        s.view = platform::file_view{};
        s.view_mapped = false;
    }
    if (s.next_view_mapped && s.next_view.offset == start) {
        if (s.view_mapped && !platform::unmap_part(s.view)) s.release_failed = true;
        s.view = s.next_view;
        s.view_mapped = true;
        s.next_view = platform::file_view{};
        s.next_view_mapped = false;
        return true;
    }
    release_view(s);
    const std::uint64_t end = std::min(start + s.window_bytes, s.whole_end);
    if (!map_noting(s, start, static_cast<std::size_t>(end - start), s.view)) return false;
    s.view_mapped = true;
    return true;
}

namespace {

// Record 0 of a new journal, before the record of the first move: the checks of that move's
// zone [start, end), which show that a first record torn by a crash had moved nothing.
bool record_zero(run_state& s, std::uint64_t start, std::uint64_t end,
                 const std::vector<std::uint64_t>& checks) {
    if (!s.journal_ok || !s.journal.file->needs_record_zero()) return true;
    journal_record r;
    r.move = MOVE_FORWARD;
    r.next_start = start;
    r.next_end = end;
    r.next_checks = checks;
    if (!s.journal.file->write_record_zero(r)) return end_records(s);
    // Durable now only in a journal already under its name; else with the next record.
    if (s.journal.file->published()) note_durable_point(0, 0);
    return true;
}

// The zone the move after [start, end) would take: toward B the next one up, or the tail step
// after the last; toward A the one below. Empty when none follows.
void next_zone_of(const run_state& s, std::uint64_t start, std::uint64_t end, bool toward_b,
                  std::uint64_t& next_start, std::uint64_t& next_end) {
    next_start = next_end = 0;
    if (toward_b && end < s.whole_end) {
        next_start = end;
        next_end = std::min(end / s.zone_bytes * s.zone_bytes + s.zone_bytes, s.whole_end);
    } else if (toward_b && s.whole_end < s.length) {
        next_start = s.whole_end;
        next_end = s.length;
    } else if (!toward_b && start > 0) {
        next_start = (start - 1) / s.zone_bytes * s.zone_bytes;
        next_end = start;
    }
}

// A view that holds [start, end) for its checks: the window, or the next window, mapped now if
// need be. False when that view cannot be had.
bool checks_view(run_state& s, std::uint64_t start, std::uint64_t end, platform::file_view& v) {
    const std::size_t length = static_cast<std::size_t>(end - start);
    if (platform::view_holds(s.view, start, length)) {
        v = s.view;
        return true;
    }
    if (!s.next_view_mapped || !platform::view_holds(s.next_view, start, length)) {
        if (s.next_view_mapped && !s.syncer.hand_release(s.next_view) &&
            !platform::unmap_part(s.next_view))
            s.release_failed = true;
        s.next_view = platform::file_view{};
        s.next_view_mapped = false;
        const std::uint64_t from = start / s.window_bytes * s.window_bytes;
        const std::uint64_t to = std::min(from + s.window_bytes, s.whole_end);
        if (end > to || !map_noting(s, from, static_cast<std::size_t>(to - from), s.next_view))
            return false;
        s.next_view_mapped = true;
    }
    v = s.next_view;
    return true;
}

// Whether the checks taken ahead are those of [start, end).
bool ahead_holds(const run_state& s, std::uint64_t start, std::uint64_t end) {
    return s.ahead_valid && end > start && s.ahead_start == start && s.ahead_end == end &&
           s.ahead_checks.size() == (end - start + journal_sector - 1) / journal_sector;
}

// Sets the workers off on the checks of the zone after [next_start, next_end), the one the record
// after the next will name as its next, while this thread writes a record: those checks then
// cost the run no wait of its own. Only a whole-block zone in the window, and only with workers;
// true when a pass was begun, which end_pass must end.
bool begin_checks_ahead(run_state& s, std::uint64_t next_start, std::uint64_t next_end,
                        bool toward_b) {
    if (s.threads <= 1 || next_end <= next_start || next_end > s.whole_end) return false;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    next_zone_of(s, next_start, next_end, toward_b, start, end);
    platform::file_view v;
    if (end <= start || end > s.whole_end || !checks_view(s, start, end, v)) return false;
    s.view = v;  // until the pass ends: the caller puts the window back
    s.ahead_start = start;
    s.ahead_end = end;
    s.ahead_checks.assign((end - start + journal_sector - 1) / journal_sector, 0);
    s.checks = s.ahead_checks.data();
    begin_pass(s, PASS_CHECKS, start, end);
    return true;
}

// Empties `r` for the next record, keeping its buffers.
void clear_record(journal_record& r) {
    r.sequence = 0;
    r.zone_start = r.zone_end = 0;
    r.move = MOVE_FORWARD;
    r.reason = REASON_NONE;
    r.tail_length = 0;
    std::memset(r.tail, 0, sizeof r.tail);
    r.checks.clear();
    r.next_start = r.next_end = 0;
    r.next_checks.clear();
    r.sentinels.clear();
}

// The checks of [start, end) as it is now, on all threads: through the window when it holds the
// range, else through a view of the range alone; a tail step's bytes as one check.
zone_end zone_checks_now(run_state& s, std::uint64_t start, std::uint64_t end,
                         std::vector<std::uint64_t>& out) {
    if (start == s.whole_end && end == s.length) {
        platform::file_view v;
        if (!map_noting(s, start, static_cast<std::size_t>(end - start), v))
            return ZONES_VIEW_FAILED;
        std::uint8_t bytes[32] = {};
        const std::size_t length = static_cast<std::size_t>(end - start);
        const bool ok = platform::copy_guarded(bytes, v.data, length);
        if (!platform::unmap_part(v)) s.release_failed = true;
        out.assign(1, tail_zone_check(*s.journal.keys, start, bytes, length));
        if (ok) return ZONES_DONE;
        return platform::still_whole(*s.mf) ? ZONES_PAGE_FAILED : ZONES_FAULT;
    }
    out.assign((end - start + journal_sector - 1) / journal_sector, 0);
    s.checks = out.data();
    platform::file_view v;
    if (!checks_view(s, start, end, v)) return ZONES_VIEW_FAILED;
    const platform::file_view window = s.view;
    s.view = v;
    const bool ok = run_pass(s, PASS_CHECKS, start, end);
    s.view = window;
    return ok ? ZONES_DONE : after_fault(s, start, end);
}

// One zone, [start, end), moved one way: the checks of its content before; the zones in flight
// waited for until the record may cover the rest of them and this one; the record; the
// transform on all threads; its write-back started. Without a journal, only the transform.
zone_end move_zone(run_state& s, std::uint64_t start, std::uint64_t end, bool toward_b,
                   std::uint32_t move, std::uint32_t reason) {
    if (!map_window_of(s, start)) return ZONES_VIEW_FAILED;
    std::vector<std::uint64_t>& checks = s.zone_checks;
    if (s.journal_ok) {
        // The newest record holds this zone's checks already when it was that record's next.
        const journal_record& newest = s.journal.file->latest();
        if (newest.next_start == start && newest.next_end == end &&
            newest.next_checks.size() == (end - start + journal_sector - 1) / journal_sector) {
            checks.assign(newest.next_checks.begin(), newest.next_checks.end());
        } else {
            checks.assign((end - start + journal_sector - 1) / journal_sector, 0);
            s.checks = checks.data();
            if (!run_pass(s, PASS_CHECKS, start, end)) return after_fault(s, start, end);
        }
        if (!record_zero(s, start, end, checks)) return ZONES_JOURNAL;
        // The checks were read while the older zones' pages went out.
        while (s.in_flight >= s.zones_per_record)
            if (!land_oldest(s)) return ZONES_JOURNAL;
        // The range: the zone still in flight (ascending: before this one; descending: after
        // it) and this one.
        journal_record& r = s.record;
        clear_record(r);
        r.move = move;
        r.reason = reason;
        r.zone_start = start;
        r.zone_end = end;
        if (s.in_flight == 1) {
            const zone_in_flight& z = s.flight[0];
            const std::vector<std::uint64_t>& first = toward_b ? z.checks : checks;
            const std::vector<std::uint64_t>& second = toward_b ? checks : z.checks;
            r.zone_start = toward_b ? z.start : start;
            r.zone_end = toward_b ? end : z.end;
            r.checks.insert(r.checks.end(), first.begin(), first.end());
            r.checks.insert(r.checks.end(), second.begin(), second.end());
        } else {
            r.checks.assign(checks.begin(), checks.end());
        }
        if (s.journal.file->header().version >= 3) {
            next_zone_of(s, start, end, toward_b, r.next_start, r.next_end);
            if (ahead_holds(s, r.next_start, r.next_end)) {
                std::swap(r.next_checks, s.ahead_checks);
            } else if (r.next_end > r.next_start) {
                const zone_end e = zone_checks_now(s, r.next_start, r.next_end, r.next_checks);
                if (e != ZONES_DONE) return e;
            }
        }
        s.ahead_valid = false;
        const platform::file_view window = s.view;
        const bool ahead = begin_checks_ahead(s, r.next_start, r.next_end, toward_b);
        const bool written = write_record(s, r);
        // A fault there only leaves them to be taken again, before the record that needs them.
        if (ahead) s.ahead_valid = end_pass(s);
        s.view = window;
        if (!written) return ZONES_JOURNAL;
    }
    s.encrypting = toward_b == s.keys.encrypt;
    s.moved = true;
    s.fault_in_doubt.store(false);
    if (!run_pass(s, PASS_TRANSFORM, start, end)) return after_fault(s, start, end);
    // A run's last zone, with no tail step after it: nothing is recorded after it, so its pages
    // are left to the caller's flush of the whole file, which comes before the journal goes;
    // until then the newest record covers it. One sync less a run (a small file's only zone).
    if (s.journal_ok && toward_b && s.flush_after && end == s.length) return ZONES_DONE;
    if (s.journal_ok) {
        zone_in_flight& z = s.flight[s.in_flight++];
        z.start = start;
        z.end = end;
        z.sync = s.syncer.hand(*s.mf, s.view, start, end);
        std::swap(z.checks, checks);  // the buffer it held is the next zone's
    }
    return ZONES_DONE;
}

}  // namespace

// Zones of [from, to) toward B, ascending; `boundary` ends where B ends (in memory: the zones
// before it are moved, and durable unless the journal failed). `stoppable`: a handled signal
// stops it between zones. Every zone in flight is waited for before it returns.
zone_end zones_toward_b(run_state& s, std::uint64_t from, std::uint64_t to, std::uint32_t move,
                        bool stoppable, std::uint64_t& boundary) {
    boundary = from;
    s.ahead_valid = false;
    zone_end e = ZONES_DONE;
    while (boundary < to) {
        if (stoppable && platform::stop_requested()) {
            e = ZONES_STOPPED;
            break;
        }
        const std::uint64_t end =
            std::min(boundary / s.zone_bytes * s.zone_bytes + s.zone_bytes, to);
        e = move_zone(s, boundary, end, true, move, REASON_NONE);
        if (e != ZONES_DONE) break;
        boundary = end;
    }
    if (!land_all(s) && e != ZONES_FAULT) e = ZONES_JOURNAL;
    return e;
}

// Zones of [from, to) toward A, descending; `boundary` ends where B ends. Without the journal
// the blocks still go back.
zone_end zones_toward_a(run_state& s, std::uint64_t from, std::uint64_t to, std::uint32_t move,
                        std::uint32_t reason, std::uint64_t& boundary) {
    boundary = to;
    s.ahead_valid = false;
    while (boundary > from) {
        const std::uint64_t start = std::max((boundary - 1) / s.zone_bytes * s.zone_bytes, from);
        // A record or a sync that fails here stops the moves: the journal still describes the
        // file (its newest record is this zone's, or the one before), while every zone moved
        // after it without a record would make it a false account that the next run follows.
        const zone_end e = move_zone(s, start, boundary, false, move, reason);
        if (e != ZONES_DONE) return e;
        boundary = start;
    }
    // The last zones' pages too: a put-back is done only once it is durable.
    return land_all(s) ? ZONES_DONE : ZONES_JOURNAL;
}

namespace {

struct tail_job {
    const transform_keys* keys;
    bool encrypting;
    std::uint8_t* data;  // the last whole block, the partial one after it
    std::uint64_t length;
    bool touching;  // as slice_job's
};

void work_on_tail(void* arg) {
    auto* job = static_cast<tail_job*>(arg);
    job->touching = true;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    touch_pages(job->data, job->length);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    job->touching = false;
    if (job->encrypting) {
        (void)encrypt_in_place(job->data, job->length, job->keys->enc);
    } else {
        (void)decrypt_in_place(job->data, job->length, job->keys->dec);
    }
}

}  // namespace

// The tail step toward B as a zone of its own, its record holding the tail's ciphertext.
zone_end tail_toward_b(run_state& s, std::uint32_t move) {
    release_view(s);
    platform::file_view v;
    if (!map_noting(s, s.whole_end, static_cast<std::size_t>(s.length - s.whole_end), v))
        return ZONES_VIEW_FAILED;
    zone_end e = ZONES_DONE;
    tail_job job{&s.keys, s.keys.encrypt, v.data, s.length - s.whole_end, false};
    // A fault before any byte of the tail changed, on a file still whole: a page that could not
    // be had.
    const auto fault_end = [&](bool nothing_changed) {
        return nothing_changed && platform::still_whole(*s.mf) ? ZONES_PAGE_FAILED : ZONES_FAULT;
    };
    if (s.journal_ok) {
        journal_record r;
        r.zone_start = s.whole_end;
        r.zone_end = s.length;
        r.move = move;
        r.tail_length = static_cast<std::uint32_t>(job.length);
        if (!platform::copy_guarded(r.tail, v.data, static_cast<std::size_t>(job.length)))
            e = fault_end(true);
        // The tail as the first zone of the run: its check in record 0.
        if (e == ZONES_DONE && s.journal.file->needs_record_zero() &&
            !record_zero(s, s.whole_end, s.length,
                         {tail_zone_check(*s.journal.keys, s.whole_end, r.tail,
                                          static_cast<std::size_t>(job.length))}))
            e = ZONES_JOURNAL;
        // The record holds the ciphertext: the result when encrypting, the bytes as they are
        // when decrypting.
        if (s.keys.encrypt) (void)encrypt_in_place(r.tail, job.length, s.keys.enc);
        if (e == ZONES_DONE && !write_record(s, r)) e = ZONES_JOURNAL;
    }
    if (e == ZONES_DONE) {
        s.moved = true;
        if (!platform::run_guarded(work_on_tail, &job)) {
            e = fault_end(job.touching);
        } else if (s.journal_ok && !platform::sync_view_range(*s.mf, v, s.whole_end, job.length)) {
            s.journal_ok = false;
            e = ZONES_JOURNAL;
        } else if (s.journal_ok) {
            note_durable_point(s.whole_end, s.length);
        }
    }
    if (!platform::unmap_part(v)) s.release_failed = true;
    return e;
}

}  // namespace mapped_internal
