// SPDX-License-Identifier: MIT
// The parallel transform of a run on a mapped file: a pass over a range of the window, its
// slices claimed from a shared counter by the run's worker threads and the calling one, so the
// order of work differs from run to run, while every block is still transformed exactly once on
// its own. Each slice runs under the fault guard.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "ostrel/mapped_internal.h"
#include "ostrel/test_hooks.h"
#include "platform/fault_guard.h"
#include "platform/progress.h"
#include "platform/threads.h"

namespace mapped_internal {

namespace {

// The schedules were checked before any block was touched, so the results are known to be 0.
void apply(const transform_keys& keys, bool encrypting, std::uint8_t* data, std::uint64_t bytes) {
    const std::size_t blocks = static_cast<std::size_t>(bytes / block_len);
    if (encrypting) {
        (void)aes::encrypt_blocks(data, data, blocks, keys.enc);
    } else {
        (void)aes::decrypt_blocks(data, data, blocks, keys.dec);
    }
}

}  // namespace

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

namespace {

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

}  // namespace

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

void pass_workers::start(run_state& s, unsigned extra) {
    if (!tried_) {
        tried_ = true;
        s_ = &s;
        // A thread that cannot be started only means fewer threads.
        while (started_ < extra &&
               platform::start_thread(pool_[started_], main, this, worker_stack) == 0)
            ++started_;
    }
    if (started_ == 0) return;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        ++pass_;
        busy_ = started_;
    }
    wake_.notify_all();
}

void pass_workers::finish(run_state& s) {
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

void begin_pass(run_state& s, pass_kind kind, std::uint64_t start, std::uint64_t end) {
    s.kind = kind;
    s.pass_start = start;
    s.pass_end = end;
    s.next.store(0);
    // A fault ends the pass it struck; the put-back after it runs passes of its own.
    s.fault.store(false);
    const std::uint64_t slices = (end - start + s.slice_bytes - 1) / s.slice_bytes;
    if (kind == PASS_TRANSFORM) s.slice_done.assign(static_cast<std::size_t>(slices), 0);
    s.pass_on_workers = slices > 1 && s.threads > 1;
    if (s.pass_on_workers) s.workers.start(s, s.threads - 1);
}

bool end_pass(run_state& s) {
    if (s.pass_on_workers) {
        s.workers.finish(s);
        s.pass_on_workers = false;
    } else {
        run_slices(s);
    }
    return !s.fault.load();
}

// One pass over [start, end) of the mapped window on up to s.threads threads, this one too.
// False when a page went away under it.
bool run_pass(run_state& s, pass_kind kind, std::uint64_t start, std::uint64_t end) {
    begin_pass(s, kind, start, end);
    return end_pass(s);
}

}  // namespace mapped_internal
