// SPDX-License-Identifier: MIT
// The windowed, zoned, sliced, multi-threaded transform of a mapped file and its way back; the
// contract is in the header. Within a zone, slices are claimed from a shared counter, so the
// order of work differs from run to run, while every block is still transformed exactly once on
// its own. A zone, once begun, is always completed: a crash then leaves at most one zone whose
// sectors are each as they were, done, or cut after some whole blocks, which its record's checks
// tell apart.
#include "ostrel/mapped_transform.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "ostrel/test_hooks.h"
#include "ostrel/transform.h"
#include "platform/fault_guard.h"
#include "platform/journal_file.h"
#include "platform/progress.h"
#include "platform/signals.h"
#include "platform/threads.h"

namespace {

constexpr std::uint64_t block_len = 16;
constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// A thread calls the block functions for this much at a time: about a tenth of a millisecond.
constexpr std::uint64_t default_step = 256 * 1024;
// Windows this large keep the mapping calls few (each release of a view holds up every thread's
// page faults for a while); larger ones were no faster here (tmpfs, 15 threads), and they bound
// the pages mapped at once. A 32-bit process gets a smaller one for its smaller address space.
constexpr std::uint64_t default_window = sizeof(void*) >= 8 ? 256 * mib : 128 * mib;
// A zone is what one journal record covers: its record (8 bytes a sector, 1 MiB here) and its
// two waits (the record's sync and the zone's) are paid once per zone, and the threads are
// started twice per zone (checks, then the transform), so larger zones cost less; smaller ones
// answer a signal sooner and keep the journal small.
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
// The workers call the block functions and nothing deep.
constexpr std::size_t worker_stack = 256 * 1024;

std::uint64_t round_up(std::uint64_t n, std::uint64_t unit) {
    return (n + unit - 1) / unit * unit;
}

enum pass_kind : int { PASS_CHECKS, PASS_TRANSFORM };

struct run_state {
    const platform::mapped_file* mf = nullptr;
    transform_keys keys;
    journal_link journal;
    bool journal_ok = false;  // records are being written
    std::uint64_t whole_end = 0;
    std::uint64_t length = 0;
    std::uint64_t slice_bytes = 0;
    std::uint64_t step_bytes = 0;
    std::uint64_t zone_bytes = 0;
    std::uint64_t window_bytes = 0;
    unsigned threads = 1;
    bool release_failed = false;

    platform::file_view view;  // the window being worked on
    bool view_mapped = false;

    // The pass under way.
    pass_kind kind = PASS_TRANSFORM;
    bool encrypting = false;
    std::uint64_t pass_start = 0;
    std::uint64_t pass_end = 0;
    std::uint64_t* checks = nullptr;
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> fault{false};
    bool put_back = false;  // the run is putting back what it did
};

// The schedules were checked before any block was touched, so the results are known to be 0.
void apply(const transform_keys& keys, bool encrypting, std::uint8_t* data, std::uint64_t bytes) {
    const std::size_t blocks = static_cast<std::size_t>(bytes / block_len);
    if (encrypting) {
        (void)aes::encrypt_blocks(data, data, blocks, keys.enc);
    } else {
        (void)aes::decrypt_blocks(data, data, blocks, keys.dec);
    }
}

struct slice_job {
    run_state* s;
    std::uint64_t index;
    std::uint64_t offset;  // in the file
    std::uint8_t* data;
    std::uint64_t length;
};

varnix_ostrel::platform::progress_line* progress = nullptr;

// Runs under the fault guard (the progress count is one atomic add; nothing is drawn here).
void work_on_slice(void* arg) {
    auto* job = static_cast<slice_job*>(arg);
    run_state& s = *job->s;
    if (s.kind == PASS_CHECKS) {
        sector_checks(*s.journal.keys, job->offset, job->data, job->length,
                      s.checks + (job->offset - s.pass_start) / journal_sector);
        return;
    }
    for (std::uint64_t done = 0; done < job->length;) {
        const std::uint64_t n = std::min(s.step_bytes, job->length - done);
        apply(s.keys, s.encrypting, job->data + done, n);
        done += n;
        if (progress != nullptr) progress->add(n);
        if (ostrel_test_hooks.mapped_transform.after_step != nullptr)
            ostrel_test_hooks.mapped_transform.after_step(job->index);
    }
}

void run_slices(run_state& s) {
    const std::uint64_t slices = (s.pass_end - s.pass_start + s.slice_bytes - 1) / s.slice_bytes;
    while (!s.fault.load(std::memory_order_relaxed)) {
        const std::uint64_t i = s.next.fetch_add(1);
        if (i >= slices) return;
        const std::uint64_t offset = s.pass_start + i * s.slice_bytes;
        slice_job job{&s, offset / s.slice_bytes, offset, s.view.data + (offset - s.view.offset),
                      std::min(s.slice_bytes, s.pass_end - offset)};
        if (!platform::run_guarded(work_on_slice, &job)) s.fault.store(true);
    }
}

void worker_main(void* arg) {
    run_slices(*static_cast<run_state*>(arg));
}

// One pass over [start, end) of the mapped window on up to s.threads threads, this one too.
// False when a page went away under it.
bool run_pass(run_state& s, pass_kind kind, std::uint64_t start, std::uint64_t end) {
    s.kind = kind;
    s.pass_start = start;
    s.pass_end = end;
    s.next.store(0);
    const std::uint64_t slices = (end - start + s.slice_bytes - 1) / s.slice_bytes;
    platform::worker_thread pool[platform::aes_threads_limit];
    unsigned started = 0;
    const std::uint64_t wanted = std::min<std::uint64_t>(s.threads, slices);
    for (std::uint64_t t = 1; t < wanted; ++t) {
        // A thread that cannot be started only means fewer threads.
        if (platform::start_thread(pool[started], worker_main, &s, worker_stack) != 0) break;
        ++started;
    }
    run_slices(s);
    for (unsigned t = 0; t < started; ++t) (void)platform::join_thread(pool[t]);
    return !s.fault.load();
}

void release_view(run_state& s) {
    if (!s.view_mapped) return;
    // A view that cannot be released stays mapped until the process ends; the run goes on in a
    // view of its own.
    if (!platform::unmap_part(s.view)) s.release_failed = true;
    s.view = platform::file_view{};
    s.view_mapped = false;
}

// Maps the window that holds the whole-block byte at `offset`, unless it is mapped already.
bool map_window_of(run_state& s, std::uint64_t offset) {
    const std::uint64_t start = offset / s.window_bytes * s.window_bytes;
    if (s.view_mapped && s.view.offset == start) return true;
    release_view(s);
    const std::uint64_t end = std::min(start + s.window_bytes, s.whole_end);
    if (!platform::map_part(*s.mf, start, static_cast<std::size_t>(end - start), s.view))
        return false;
    s.view_mapped = true;
    return true;
}

}  // namespace

void report_transform_progress(varnix_ostrel::platform::progress_line* line) {
    progress = line;
}

namespace {

enum zone_end : int { ZONES_DONE, ZONES_STOPPED, ZONES_VIEW_FAILED, ZONES_FAULT, ZONES_JOURNAL };

void durable_point() {
    if (ostrel_test_hooks.mapped_transform.after_durable != nullptr)
        ostrel_test_hooks.mapped_transform.after_durable();
}

// A journal record written and synced; a failure ends the records for the rest of the run.
bool write_record(run_state& s, journal_record& r) {
    if (!s.journal_ok) return true;
    int& budget = ostrel_test_hooks.mapped_transform.journal_writes_left;
    const bool refused = budget == 0;
    if (budget > 0) --budget;
    if (refused || !s.journal.file->write_record(r)) {
        s.journal_ok = false;
        return false;
    }
    durable_point();
    return true;
}

// The zone's pages durable before the next record; a failure ends the records as above.
bool sync_zone(run_state& s, std::uint64_t start, std::uint64_t end) {
    if (!s.journal_ok) return true;
    int& budget = ostrel_test_hooks.mapped_transform.zone_syncs_left;
    const bool refused = budget == 0;
    if (budget > 0) --budget;
    if (progress != nullptr) progress->set_state(platform::progress_state::writing_to_disk);
    const bool synced =
        !refused &&
        platform::sync_view_range(*s.mf, s.view, start, static_cast<std::size_t>(end - start));
    if (progress != nullptr)
        progress->set_state(s.put_back ? platform::progress_state::putting_back
                                       : platform::progress_state::working);
    if (!synced) {
        s.journal_ok = false;
        return false;
    }
    durable_point();
    return true;
}

// One zone, [start, end), moved one way: record (with the checks of its content before), the
// transform on all threads, its pages synced.
zone_end move_zone(run_state& s, std::uint64_t start, std::uint64_t end, bool toward_b,
                   std::uint32_t move, std::uint32_t reason) {
    if (!map_window_of(s, start)) return ZONES_VIEW_FAILED;
    if (s.journal_ok) {
        journal_record r;
        r.zone_start = start;
        r.zone_end = end;
        r.move = move;
        r.reason = reason;
        r.checks.assign((end - start + journal_sector - 1) / journal_sector, 0);
        s.checks = r.checks.data();
        if (!run_pass(s, PASS_CHECKS, start, end)) return ZONES_FAULT;
        if (!write_record(s, r)) return ZONES_JOURNAL;
    }
    s.encrypting = toward_b == s.keys.encrypt;
    if (!run_pass(s, PASS_TRANSFORM, start, end)) return ZONES_FAULT;
    if (!sync_zone(s, start, end)) return ZONES_JOURNAL;
    return ZONES_DONE;
}

// Zones of [from, to) toward B, ascending; `boundary` ends where B ends. `stoppable`: a handled
// signal stops it between zones.
zone_end zones_toward_b(run_state& s, std::uint64_t from, std::uint64_t to, std::uint32_t move,
                        bool stoppable, std::uint64_t& boundary) {
    boundary = from;
    while (boundary < to) {
        if (stoppable && platform::stop_requested()) return ZONES_STOPPED;
        const std::uint64_t end =
            std::min(boundary / s.zone_bytes * s.zone_bytes + s.zone_bytes, to);
        const zone_end e = move_zone(s, boundary, end, true, move, REASON_NONE);
        // A journal failure after the transform leaves the zone done; before it, untouched.
        if (e == ZONES_JOURNAL && s.journal.file != nullptr &&
            s.journal.file->latest().zone_start == boundary &&
            s.journal.file->latest().zone_end == end)
            boundary = end;
        if (e != ZONES_DONE) return e;
        boundary = end;
    }
    return ZONES_DONE;
}

// Zones of [from, to) toward A, descending; `boundary` ends where B ends.
zone_end zones_toward_a(run_state& s, std::uint64_t from, std::uint64_t to, std::uint32_t move,
                        std::uint32_t reason, std::uint64_t& boundary) {
    boundary = to;
    while (boundary > from) {
        const std::uint64_t start = std::max((boundary - 1) / s.zone_bytes * s.zone_bytes, from);
        // A record or a sync that fails here stops the moves: the journal still describes the
        // file (its newest record is this zone's, or the one before), while every zone moved
        // after it without a record would make it a false account that the next run follows.
        const zone_end e = move_zone(s, start, boundary, false, move, reason);
        if (e != ZONES_DONE) return e;
        boundary = start;
    }
    return ZONES_DONE;
}

struct tail_job {
    const transform_keys* keys;
    bool encrypting;
    std::uint8_t* data;  // the last whole block, the partial one after it
    std::uint64_t length;
};

void work_on_tail(void* arg) {
    auto* job = static_cast<tail_job*>(arg);
    if (job->encrypting) {
        (void)encrypt_in_place(job->data, job->length, job->keys->enc);
    } else {
        (void)decrypt_in_place(job->data, job->length, job->keys->dec);
    }
}

struct copy_job {
    std::uint8_t* to;
    const std::uint8_t* from;
    std::size_t length;
};

// A read of the view, under the fault guard like every other.
void work_on_copy(void* arg) {
    auto* job = static_cast<copy_job*>(arg);
    std::memcpy(job->to, job->from, job->length);
}

// The tail step toward B as a zone of its own, its record holding the tail's ciphertext.
zone_end tail_toward_b(run_state& s, std::uint32_t move) {
    release_view(s);
    platform::file_view v;
    if (!platform::map_part(*s.mf, s.whole_end, static_cast<std::size_t>(s.length - s.whole_end),
                            v))
        return ZONES_VIEW_FAILED;
    zone_end e = ZONES_DONE;
    tail_job job{&s.keys, s.keys.encrypt, v.data, s.length - s.whole_end};
    if (s.journal_ok) {
        journal_record r;
        r.zone_start = s.whole_end;
        r.zone_end = s.length;
        r.move = move;
        r.tail_length = static_cast<std::uint32_t>(job.length);
        copy_job c{r.tail, v.data, static_cast<std::size_t>(job.length)};
        if (!platform::run_guarded(work_on_copy, &c)) e = ZONES_FAULT;
        // The record holds the ciphertext: the result when encrypting, the bytes as they are
        // when decrypting.
        if (s.keys.encrypt) (void)encrypt_in_place(r.tail, job.length, s.keys.enc);
        if (e == ZONES_DONE && !write_record(s, r)) e = ZONES_JOURNAL;
    }
    if (e == ZONES_DONE) {
        if (!platform::run_guarded(work_on_tail, &job)) {
            e = ZONES_FAULT;
        } else if (s.journal_ok && !platform::sync_view_range(*s.mf, v, s.whole_end, job.length)) {
            s.journal_ok = false;
            e = ZONES_JOURNAL;
        } else if (s.journal_ok) {
            durable_point();
        }
    }
    if (!platform::unmap_part(v)) s.release_failed = true;
    return e;
}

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
    if (s.journal_ok) s.zone_bytes = std::min(s.zone_bytes, journal.file->header().zone_bytes);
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

    // Taken before any block is touched, so a file that cannot be viewed stays as it was.
    if (s.whole_end > 0 && !map_window_of(s, 0)) {
        out.result = MAPPED_FIRST_VIEW_FAILED;
        return out;
    }
    out.touched = true;

    std::uint64_t boundary = 0;
    zone_end e = zones_toward_b(s, 0, s.whole_end, MOVE_FORWARD, true, boundary);
    // A signal after the last whole zone but before the tail step still cancels.
    if (e == ZONES_DONE && s.whole_end < s.length) {
        e = platform::stop_requested() ? ZONES_STOPPED : tail_toward_b(s, MOVE_FORWARD);
    }
    mapped_run_facts facts;
    facts.forward = forward_end_of(e);
    if (e == ZONES_DONE || e == ZONES_FAULT) {
        release_view(s);
        facts.release_failed = s.release_failed;
        if (e == ZONES_FAULT) mark_file_changed(s);
        out = mapped_outcome_of(facts);
        if (e == ZONES_DONE && ostrel_test_hooks.mapped_transform.after_last_block != nullptr)
            ostrel_test_hooks.mapped_transform.after_last_block();
        return out;
    }
    // Stopped: every zone done goes back, the last first.
    s.put_back = true;
    if (progress != nullptr) progress->restart(boundary, platform::progress_state::putting_back);
    std::uint64_t back = 0;
    const zone_end b = zones_toward_a(s, 0, boundary, MOVE_PUT_BACK,
                                      e == ZONES_STOPPED ? REASON_SIGNAL : REASON_NONE, back);
    release_view(s);
    facts.release_failed = s.release_failed;
    facts.put_back = b == ZONES_DONE    ? put_back_end::done
                     : b == ZONES_FAULT ? put_back_end::file_changed
                                        : put_back_end::failed;
    if (b == ZONES_FAULT) mark_file_changed(s);
    return mapped_outcome_of(facts);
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
    release_view(s);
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
