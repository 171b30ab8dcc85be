// SPDX-License-Identifier: MIT
// What the parts of a run on a mapped file share, and no one else includes: the run's state and
// the steps one part calls in another. The parallel transform (slices, the worker threads, the
// passes over a view) is parallel_pass.cpp; zones and their records (the journal's steps, moving
// a zone, the tail step) are zone_moves.cpp; the plan, the put-back after a fault and the run's
// ends are mapped_transform.cpp, beside the entry points of ostrel/mapped_transform.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "ostrel/journal.h"
#include "ostrel/mapped_transform.h"
#include "platform/mapped_file.h"
#include "platform/threads.h"

namespace mapped_internal {

constexpr std::uint64_t block_len = 16;
// The workers call the block functions and nothing deep.
constexpr std::size_t worker_stack = 256 * 1024;

enum pass_kind : int { PASS_CHECKS, PASS_TRANSFORM };

struct run_state;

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

    // Runs the pass set up in `s` on the workers and this thread, in two halves: the workers set
    // off (up to `extra` of them started the first time), then this thread joins them and waits,
    // so it can do other work between (none that touches the pass's state).
    void start(run_state& s, unsigned extra);
    void finish(run_state& s);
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
    // Hands the release of a window no longer used over, after the syncs handed before it:
    // tearing down a window's pages takes a run's thread as long as moving a zone. False when
    // the syncer is not running, and nothing was taken.
    bool hand_release(const platform::file_view& v);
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
        bool release_only = false;  // a window to unmap, nothing to sync
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        bool ok = false;
    };
    // At most two syncs and a window's release are handed over and not waited for; a result is
    // kept until that many more come.
    static constexpr unsigned ring = 8;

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
    int view_error = 0;       // the system's reason for the first view it refused, if it gave one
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
    // The window the run goes to next, mapped early for the checks of a zone in it (which then
    // map its pages in once, for the checks and the move alike).
    platform::file_view next_view;
    bool next_view_mapped = false;

    // Zones moved whose pages are still being written back, oldest first; at most
    // zones_per_record of them before a record, so that record covers them and the next zone.
    zone_in_flight flight[2];
    unsigned in_flight = 0;
    unsigned zones_per_record = 1;
    // What a zone's checks and its record are built in, kept from zone to zone: megabytes a
    // zone, whose fresh pages would cost more than filling them.
    std::vector<std::uint64_t> zone_checks;
    journal_record record;
    // The checks of the zone after the next one, taken on the workers while this thread writes
    // a record, so the record's next zone is ready when its turn comes.
    std::vector<std::uint64_t> ahead_checks;
    std::uint64_t ahead_start = 0;
    std::uint64_t ahead_end = 0;
    bool ahead_valid = false;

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
    bool pass_on_workers = false;  // begin_pass set the workers off
    bool put_back = false;         // the run is putting back what it did
    bool moved = false;            // some block was transformed
    bool flush_after = false;      // the caller flushes the whole file before the journal goes

    pass_workers workers;  // last: joined before anything they use goes
    zone_syncer syncer;
};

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

struct slice_job {
    run_state* s;
    std::uint64_t index;
    std::uint64_t offset;  // in the file
    std::uint8_t* data;
    std::uint64_t length;
    std::uint64_t* done;  // the slice's entry of run_state::slice_done
    bool touching;        // in the page touch before a step, which changes no byte
};

// parallel_pass.cpp: the transform's work and its passes over the window.
void touch_pages(std::uint8_t* data, std::uint64_t n);
extern varnix_ostrel::platform::progress_line* progress;
void work_on_slice(void* arg);
bool run_pass(run_state& s, pass_kind kind, std::uint64_t start, std::uint64_t end);
// run_pass in two halves: the workers set off on it, and this thread's share and the wait.
void begin_pass(run_state& s, pass_kind kind, std::uint64_t start, std::uint64_t end);
bool end_pass(run_state& s);

// zone_moves.cpp: the window, the records and the zones' moves.
bool write_record(run_state& s, journal_record& r);
bool map_window_of(run_state& s, std::uint64_t offset);
void release_view(run_state& s);
// At a run's end: the window, and every view handed to the syncer, gone or known not to be.
void release_every_view(run_state& s);
zone_end zones_toward_b(run_state& s, std::uint64_t from, std::uint64_t to, std::uint32_t move,
                        bool stoppable, std::uint64_t& boundary);
zone_end zones_toward_a(run_state& s, std::uint64_t from, std::uint64_t to, std::uint32_t move,
                        std::uint32_t reason, std::uint64_t& boundary);
zone_end tail_toward_b(run_state& s, std::uint32_t move);

// mapped_transform.cpp: what a fault in a pass leaves.
zone_end after_fault(run_state& s, std::uint64_t start, std::uint64_t end);

}  // namespace mapped_internal
