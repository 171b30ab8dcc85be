// SPDX-License-Identifier: MIT
// The windowed, zoned, sliced, multi-threaded transform of a mapped file and its way back; the
// contract is in the header. Within a zone, slices are claimed from a shared counter, so the
// order of work differs from run to run, while every block is still transformed exactly once on
// its own. A zone, once begun, is always completed: a crash then leaves at most the two zones of
// the newest record (the one still being written back and the one after it) whose sectors are
// each as they were, done, or cut after some whole blocks, which the record's checks tell apart.
#include "ostrel/mapped_transform.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "ostrel/test_hooks.h"
#include "ostrel/transform.h"
#include "platform/error_text.h"
#include "platform/fault_guard.h"
#include "platform/journal_file.h"
#include "platform/progress.h"
#include "platform/signals.h"
#include "platform/test_hooks.h"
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
// The workers call the block functions and nothing deep.
constexpr std::size_t worker_stack = 256 * 1024;

std::uint64_t round_up(std::uint64_t n, std::uint64_t unit) {
    return (n + unit - 1) / unit * unit;
}

enum pass_kind : int { PASS_CHECKS, PASS_TRANSFORM };

struct run_state;
void run_slices(run_state& s);

// The run's worker threads: started at the first pass that has more than one slice, handed each
// pass after it, joined when the run's state goes. A pass's settings are written before the
// pass is handed over under the lock, and its results are read after every worker has reported
// back under it.
class pass_workers {
  public:
    pass_workers() = default;
    pass_workers(const pass_workers&) = delete;
    pass_workers& operator=(const pass_workers&) = delete;
    ~pass_workers() { stop(); }

    // Runs the pass set up in `s` on the workers and this thread; starts up to `extra` workers
    // the first time.
    void run(run_state& s, unsigned extra);
    void stop();

  private:
    static void main(void* arg);

    run_state* s_ = nullptr;
    platform::worker_thread pool_[platform::aes_threads_limit];
    unsigned started_ = 0;
    bool tried_ = false;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::uint64_t pass_ = 0;  // counts the passes handed over
    unsigned busy_ = 0;       // workers still on the current pass
    bool quit_ = false;
};

// A zone's write-back, started as the zone is handed over and waited for on a thread of its own,
// one zone after the other in the order handed over, so the storage works while the run's threads
// go on (without that thread each zone is waited for as it is handed over). Measured on ext4 on
// a loop device (1 GiB, 64 MiB zones): with the waits on the run's thread, 1.39 times the build
// before the journal; on this thread, 1.31 in the same hour; without the early start, 1.45.
class zone_syncer {
  public:
    zone_syncer() = default;
    zone_syncer(const zone_syncer&) = delete;
    zone_syncer& operator=(const zone_syncer&) = delete;
    ~zone_syncer() { stop(); }

    // Starts the write-back of [start, end) through `v` and hands its sync over; returns the
    // number to wait for it by. The sync has a view of its own (mapped here, so the views are
    // mapped in the run's order), so `v` may go at once.
    std::uint64_t hand(const platform::mapped_file& mf, const platform::file_view& v,
                       std::uint64_t start, std::uint64_t end);
    // Waits until sync `number` is done; whether it succeeded.
    bool wait(std::uint64_t number);
    // Waits until every sync handed over is done.
    void drain() { (void)wait(handed_); }
    void stop();
    // Whether a view of a sync could not be released (it then stays mapped).
    bool release_failed();

  private:
    static void main(void* arg);
    struct job {
        const platform::mapped_file* mf = nullptr;
        platform::file_view view;  // of just the zone; unmapped once synced
        bool mapped = false;
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        bool ok = false;
    };
    // At most two are handed over and not waited for; a result is kept until two more come.
    static constexpr unsigned ring = 4;

    bool tried_ = false;
    bool started_ = false;
    platform::worker_thread thread_;
    std::mutex lock_;
    std::condition_variable work_;
    std::condition_variable done_;
    job jobs_[ring];
    std::uint64_t handed_ = 0;
    std::uint64_t finished_ = 0;
    bool quit_ = false;
    bool release_failed_ = false;
};

// A zone moved and being written back, not yet waited for.
struct zone_in_flight {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t sync = 0;             // its number with the syncer
    std::vector<std::uint64_t> checks;  // of its content before the move, kept for the next record
};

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

    // Zones moved whose pages are still being written back, oldest first; at most
    // zones_per_record of them before a record, so that record covers them and the next zone.
    zone_in_flight flight[2];
    unsigned in_flight = 0;
    unsigned zones_per_record = 1;

    // The pass under way.
    pass_kind kind = PASS_TRANSFORM;
    bool encrypting = false;
    std::uint64_t pass_start = 0;
    std::uint64_t pass_end = 0;
    std::uint64_t* checks = nullptr;
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> fault{false};
    // Of a transform pass, for a put-back after a fault: the bytes of each slice transformed, and
    // whether a fault struck while blocks were being written, which leaves that slice in doubt.
    std::vector<std::uint64_t> slice_done;
    std::atomic<bool> fault_in_doubt{false};
    bool put_back = false;     // the run is putting back what it did
    bool moved = false;        // some block was transformed
    bool flush_after = false;  // the caller flushes the whole file before the journal goes

    pass_workers workers;  // last: joined before anything they use goes
    zone_syncer syncer;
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
    std::uint64_t* done;  // the slice's entry of run_state::slice_done
    bool touching;        // in the page touch before a step, which changes no byte
};

// Every page of [data, data + n) written with its own first byte of the range, before the
// blocks there are: a page that cannot be had (a full disk under a hole, a read error) then
// faults here, with none of the step's blocks changed, so the fault leaves a known state.
void touch_pages(std::uint8_t* data, std::uint64_t n) {
    constexpr std::uintptr_t page = 4096;
    auto* at = static_cast<volatile std::uint8_t*>(data);
    auto* const end = at + n;
    while (at < end) {
        *at = *at;
        const std::uintptr_t next = (reinterpret_cast<std::uintptr_t>(at) | (page - 1)) + 1;
        at += next - reinterpret_cast<std::uintptr_t>(at);
    }
}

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
        // The fences keep the compiler from moving these stores across the accesses that may
        // fault: the fault guard sees memory as this thread left it.
        job->touching = true;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        touch_pages(job->data + done, n);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        job->touching = false;
        apply(s.keys, s.encrypting, job->data + done, n);
        done += n;
        *job->done = done;
        std::atomic_signal_fence(std::memory_order_seq_cst);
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
        slice_job job{&s,
                      offset / s.slice_bytes,
                      offset,
                      s.view.data + (offset - s.view.offset),
                      std::min(s.slice_bytes, s.pass_end - offset),
                      s.kind == PASS_TRANSFORM ? &s.slice_done[i] : nullptr,
                      false};
        if (!platform::run_guarded(work_on_slice, &job)) {
            if (s.kind == PASS_TRANSFORM && !job.touching) s.fault_in_doubt.store(true);
            s.fault.store(true);
        }
    }
}

void pass_workers::main(void* arg) {
    auto* w = static_cast<pass_workers*>(arg);
    std::uint64_t seen = 0;
    for (;;) {
        std::unique_lock<std::mutex> hold(w->lock_);
        w->wake_.wait(hold, [&] { return w->quit_ || w->pass_ != seen; });
        if (w->quit_) return;
        seen = w->pass_;
        run_state& s = *w->s_;
        hold.unlock();
        run_slices(s);
        hold.lock();
        if (--w->busy_ == 0) w->done_.notify_one();
    }
}

void pass_workers::run(run_state& s, unsigned extra) {
    if (!tried_) {
        tried_ = true;
        s_ = &s;
        // A thread that cannot be started only means fewer threads.
        while (started_ < extra &&
               platform::start_thread(pool_[started_], main, this, worker_stack) == 0)
            ++started_;
    }
    if (started_ == 0) {
        run_slices(s);
        return;
    }
    {
        const std::lock_guard<std::mutex> hold(lock_);
        ++pass_;
        busy_ = started_;
    }
    wake_.notify_all();
    run_slices(s);
    std::unique_lock<std::mutex> hold(lock_);
    done_.wait(hold, [&] { return busy_ == 0; });
}

void pass_workers::stop() {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        quit_ = true;
    }
    wake_.notify_all();
    for (unsigned t = 0; t < started_; ++t) (void)platform::join_thread(pool_[t]);
    started_ = 0;
}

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
        const bool ok = j.mapped && sync_job(*j.mf, j.view, j.start, j.end, release_failed);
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

// One pass over [start, end) of the mapped window on up to s.threads threads, this one too.
// False when a page went away under it.
bool run_pass(run_state& s, pass_kind kind, std::uint64_t start, std::uint64_t end) {
    s.kind = kind;
    s.pass_start = start;
    s.pass_end = end;
    s.next.store(0);
    // A fault ends the pass it struck; the put-back after it runs passes of its own.
    s.fault.store(false);
    const std::uint64_t slices = (end - start + s.slice_bytes - 1) / s.slice_bytes;
    if (kind == PASS_TRANSFORM) s.slice_done.assign(static_cast<std::size_t>(slices), 0);
    if (slices <= 1 || s.threads <= 1) {
        run_slices(s);
    } else {
        s.workers.run(s, s.threads - 1);
    }
    return !s.fault.load();
}

void release_view(run_state& s) {
    if (s.syncer.release_failed()) s.release_failed = true;
    if (!s.view_mapped) return;
    // A view that cannot be released stays mapped until the process ends; the run goes on in a
    // view of its own.
    if (!platform::unmap_part(s.view)) s.release_failed = true;
    s.view = platform::file_view{};
    s.view_mapped = false;
}

}  // namespace

void report_transform_progress(varnix_ostrel::platform::progress_line* line) {
    progress = line;
}

namespace {

// ZONES_FAULT: a page went away and the file is left as it is; ZONES_PAGE_FAILED: a page of the
// whole file could not be had (a full disk, a read error), and the zone it struck is as it was.
enum zone_end : int {
    ZONES_DONE,
    ZONES_STOPPED,
    ZONES_VIEW_FAILED,
    ZONES_FAULT,
    ZONES_JOURNAL,
    ZONES_PAGE_FAILED
};

// A journal step failed: no records for the rest of the run, and no zone waited for any more.
bool end_records(run_state& s) {
    s.journal_ok = false;
    s.syncer.drain();
    s.in_flight = 0;
    return false;
}

// A journal record written and synced; a failure ends the records for the rest of the run.
bool write_record(run_state& s, journal_record& r) {
    if (!s.journal_ok) return true;
    if (platform::refused_by(ostrel_test_hooks.mapped_transform.journal_writes_left) ||
        !s.journal.file->write_record(r))
        return end_records(s);
    note_durable_point(0, 0);
    return true;
}

// Waits for the oldest zone in flight: its pages durable before the record that no longer
// covers it. A failure ends the records as above.
bool land_oldest(run_state& s) {
    const zone_in_flight& z = s.flight[0];
    if (s.journal_ok) {
        const bool refused =
            platform::refused_by(ostrel_test_hooks.mapped_transform.zone_syncs_left);
        if (progress != nullptr) progress->set_state(platform::progress_state::writing_to_disk);
        const bool synced = s.syncer.wait(z.sync) && !refused;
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

// A fault in a pass over [start, end): a page of a whole file that could not be had, the zone
// as it was; or a file changed under the run.
zone_end after_fault(run_state& s, std::uint64_t start, std::uint64_t end) {
    if (s.kind == PASS_CHECKS) {
        return platform::still_whole(*s.mf) ? ZONES_PAGE_FAILED : ZONES_FAULT;
    }
    return undo_faulted_zone(s, start, end) ? ZONES_PAGE_FAILED : ZONES_FAULT;
}

// Bytes copied out of a view, under the fault guard.
struct copy_job_bytes {
    std::uint8_t* to;
    const std::uint8_t* from;
    std::size_t length;
};

void copy_bytes_work(void* arg) {
    auto* job = static_cast<copy_job_bytes*>(arg);
    std::memcpy(job->to, job->from, job->length);
}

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
    if (platform::refused_by(ostrel_test_hooks.mapped_transform.journal_writes_left) ||
        !s.journal.file->write_record_zero(r))
        return end_records(s);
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

// The checks of [start, end) as it is now, on all threads: through the window when it holds the
// range, else through a view of the range alone; a tail step's bytes as one check.
zone_end zone_checks_now(run_state& s, std::uint64_t start, std::uint64_t end,
                         std::vector<std::uint64_t>& out) {
    if (start == s.whole_end && end == s.length) {
        platform::file_view v;
        if (!platform::map_part(*s.mf, start, static_cast<std::size_t>(end - start), v))
            return ZONES_VIEW_FAILED;
        std::uint8_t bytes[32] = {};
        copy_job_bytes c{bytes, v.data, static_cast<std::size_t>(end - start)};
        const bool ok = platform::run_guarded(copy_bytes_work, &c);
        if (!platform::unmap_part(v)) s.release_failed = true;
        out.assign(1, tail_zone_check(*s.journal.keys, start, bytes, c.length));
        if (ok) return ZONES_DONE;
        return platform::still_whole(*s.mf) ? ZONES_PAGE_FAILED : ZONES_FAULT;
    }
    out.assign((end - start + journal_sector - 1) / journal_sector, 0);
    s.checks = out.data();
    if (platform::view_holds(s.view, start, static_cast<std::size_t>(end - start)))
        return run_pass(s, PASS_CHECKS, start, end) ? ZONES_DONE : after_fault(s, start, end);
    platform::file_view own;
    if (!platform::map_part(*s.mf, start, static_cast<std::size_t>(end - start), own))
        return ZONES_VIEW_FAILED;
    const platform::file_view window = s.view;
    s.view = own;
    const bool ok = run_pass(s, PASS_CHECKS, start, end);
    s.view = window;
    if (!platform::unmap_part(own)) s.release_failed = true;
    return ok ? ZONES_DONE : after_fault(s, start, end);
}

// One zone, [start, end), moved one way: the checks of its content before; the zones in flight
// waited for until the record may cover the rest of them and this one; the record; the
// transform on all threads; its write-back started. Without a journal, only the transform.
zone_end move_zone(run_state& s, std::uint64_t start, std::uint64_t end, bool toward_b,
                   std::uint32_t move, std::uint32_t reason) {
    if (!map_window_of(s, start)) return ZONES_VIEW_FAILED;
    std::vector<std::uint64_t> checks;
    if (s.journal_ok) {
        // The newest record holds this zone's checks already when it was that record's next.
        const journal_record& newest = s.journal.file->latest();
        if (newest.next_start == start && newest.next_end == end &&
            newest.next_checks.size() == (end - start + journal_sector - 1) / journal_sector) {
            checks = newest.next_checks;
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
        journal_record r;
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
            r.checks.reserve(first.size() + second.size());
            r.checks.insert(r.checks.end(), first.begin(), first.end());
            r.checks.insert(r.checks.end(), second.begin(), second.end());
        } else {
            r.checks = checks;
        }
        if (s.journal.file->header().version >= 3) {
            next_zone_of(s, start, end, toward_b, r.next_start, r.next_end);
            if (r.next_end > r.next_start) {
                const zone_end e = zone_checks_now(s, r.next_start, r.next_end, r.next_checks);
                if (e != ZONES_DONE) return e;
            }
        }
        if (!write_record(s, r)) return ZONES_JOURNAL;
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
        z.checks = std::move(checks);
    }
    return ZONES_DONE;
}

// Zones of [from, to) toward B, ascending; `boundary` ends where B ends (in memory: the zones
// before it are moved, and durable unless the journal failed). `stoppable`: a handled signal
// stops it between zones. Every zone in flight is waited for before it returns.
zone_end zones_toward_b(run_state& s, std::uint64_t from, std::uint64_t to, std::uint32_t move,
                        bool stoppable, std::uint64_t& boundary) {
    boundary = from;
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
        copy_job c{r.tail, v.data, static_cast<std::size_t>(job.length)};
        if (!platform::run_guarded(work_on_copy, &c)) e = fault_end(true);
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
        } else if (s.journal_ok &&
                   (platform::refused_by(ostrel_test_hooks.mapped_transform.zone_syncs_left) ||
                    !platform::sync_view_range(*s.mf, v, s.whole_end, job.length))) {
            s.journal_ok = false;
            e = ZONES_JOURNAL;
        } else if (s.journal_ok) {
            note_durable_point(s.whole_end, s.length);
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
        out.view_error = platform::last_error();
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
        release_view(s);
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
        release_view(s);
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
    release_view(s);
    facts.release_failed = s.release_failed;
    facts.put_back = b == ZONES_DONE    ? put_back_end::done
                     : b == ZONES_FAULT ? put_back_end::file_changed
                                        : put_back_end::failed;
    if (b == ZONES_FAULT) mark_file_changed(s);
    return mapped_outcome_of(facts);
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
