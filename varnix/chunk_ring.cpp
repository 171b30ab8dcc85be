// SPDX-License-Identifier: MIT
// The chunk ring of the stream procedures: one lock over the counters that say where each slot is
// (read, taken, handed over, decrypted, written), and a condition for each party that waits on
// them. Contract in chunk_ring.h.
#include "varnix/chunk_ring.h"

#include <cstring>
#include <new>

#include "platform/file_identity.h"
#include "platform/progress.h"
#include "platform/secure_wipe.h"

namespace {

using std::size_t;
using std::uint8_t;

// A count below the request is the end of the input, or a read error that the stream records.
size_t read_up_to(uint8_t* dest, size_t n, std::FILE* f, bool* failed) {
    const size_t got = std::fread(dest, 1, n, f);
    *failed = got < n && std::ferror(f) != 0;
    return got;
}

varnix_ostrel::platform::progress_line* progress = nullptr;

bool write_all(const uint8_t* src, size_t n, std::FILE* f) {
    if (n == 0) return true;
    if (std::fwrite(src, 1, n, f) != n) return false;
    if (progress != nullptr) progress->add(n);
    return true;
}

// The threads need little stack (a read, a write, a CBC pass); a small one keeps many of them
// cheap in a 32-bit address space.
constexpr size_t thread_stack = 256 * 1024;

}  // namespace

void report_stream_progress(varnix_ostrel::platform::progress_line* line) {
    progress = line;
}

chunk_ring::chunk_ring(std::FILE* in, std::FILE* out, size_t chunk)
    : in_(in), out_(out), chunk_(chunk) {
    slots_[0] = &first_;
}

chunk_ring::~chunk_ring() {
    stop_threads();
    // The slots held plaintext one way or the other; those never read into hold nothing, and
    // their pages are better left untouched.
    const size_t read_into = filled_ - base_;
    const size_t used = read_into < slot_count_ ? read_into : slot_count_;
    for (size_t i = 0; i < used; ++i) {
        platform::secure_wipe(slots_[i]->buf, sizeof slots_[i]->buf);
        platform::secure_wipe(slots_[i]->job_chain, sizeof slots_[i]->job_chain);
    }
    delete[] extra_;
}

void chunk_ring::wake(party p) {
    if (waiting_[p] > 0) wakeup_[p].notify_one();
}

template <typename Ready>
void chunk_ring::wait_as(party p, std::unique_lock<std::mutex>& hold, Ready ready) {
    while (!ready()) {
        ++waiting_[p];
        wakeup_[p].wait(hold);
        --waiting_[p];
    }
}

chunk_slot* chunk_ring::first_chunk(size_t offset, size_t len) {
    chunk_slot& s = first_;
    s.got = read_up_to(s.buf + offset, len, in_, &s.failed);
    filled_ = taken_ = 1;
    return &s;
}

void chunk_ring::overlap(unsigned aes_workers) {
    if (extra_ != nullptr) return;
    if (aes_workers > platform::aes_threads_limit) aes_workers = platform::aes_threads_limit;
    size_t count = aes_workers > 0 ? aes_workers + 4 : ring_slots;
    if (count < ring_slots) count = ring_slots;
    if (count > max_ring_slots) count = max_ring_slots;
    extra_ = new (std::nothrow) chunk_slot[count - 1];
    if (extra_ == nullptr) return;
    for (size_t i = 1; i < count; ++i) slots_[i] = &extra_[i - 1];
    // The chunk in hand stays in the first slot; the ones after it go round all of them. The
    // chunks already handed over had no jobs and are gone: the workers start at the next one, or
    // they would count from chunk 0 onto slots that now hold live chunks.
    base_ = taken_ - 1;
    jobs_taken_ = submitted_;
    slot_count_ = count;
    has_writer_ = platform::start_thread(writer_, write_behind, this, thread_stack) == 0;
    // Jobs wait in slots until the writer takes them out in order, so they need the writer.
    if (has_writer_) aes_limit_ = aes_workers;
    std::uint64_t size = 0;
    if (platform::is_regular_file(in_, size))
        has_reader_ = platform::start_thread(reader_, read_ahead, this, thread_stack) == 0;
}

chunk_slot* chunk_ring::next_chunk() {
    std::unique_lock<std::mutex> hold(lock_);
    if (has_reader_) {
        wait_as(worker, hold, [this] { return filled_ > taken_ || write_failed_; });
        if (filled_ == taken_) return nullptr;
        return &slot_of(taken_++);
    }
    // Read here, into a slot whose last chunk has gone out.
    wait_as(worker, hold, [this] { return taken_ < written_ + slot_count_ || write_failed_; });
    if (write_failed_) return nullptr;
    chunk_slot& s = slot_of(taken_);
    hold.unlock();
    s.got = read_up_to(s.buf + 32, chunk_, in_, &s.failed);
    hold.lock();
    ++filled_;
    ++taken_;
    return &s;
}

bool chunk_ring::write(chunk_slot* slot, const uint8_t* from, size_t n) {
    slot->job_data = nullptr;
    return hand_over(slot, from, n, nullptr);
}

bool chunk_ring::write_decrypted(chunk_slot* slot, const uint8_t* from, size_t n, uint8_t* data,
                                 size_t blocks, const uint8_t chain[16], const dec_schedule* ks) {
    // The slot is in no other thread's hands until it is handed over.
    slot->job_data = data;
    slot->job_blocks = blocks;
    std::memcpy(slot->job_chain, chain, 16);
    return hand_over(slot, from, n, ks);
}

bool chunk_ring::hand_over(chunk_slot* slot, const uint8_t* from, size_t n,
                           const dec_schedule* ks) {
    const bool has_job = ks != nullptr;
    bool done_here = false;
    bool failed_here = false;
    if (has_job && has_writer_) {
        // A new worker only while all of them are busy: the instruction paths keep up with the
        // I/O on one, the table-driven path needs many. Only this thread starts workers, so
        // aes_started_ needs no lock; the start itself is made without holding one.
        bool all_busy;
        {
            const std::lock_guard<std::mutex> hold(lock_);
            all_busy = aes_busy_ == aes_started_;
        }
        if (all_busy && aes_started_ < aes_limit_) {
            if (platform::start_thread(aes_[aes_started_], decrypt_jobs, this, thread_stack) == 0) {
                ++aes_started_;
            } else {
                aes_limit_ = aes_started_;
            }
        }
        if (aes_started_ == 0) {
            // No worker could be started: the job is done here, before the slot is handed over.
            failed_here = decrypt_cbc(slot->job_data, slot->job_data, slot->job_blocks,
                                      slot->job_chain, ks) != 0;
            done_here = true;
        }
    }
    std::unique_lock<std::mutex> hold(lock_);
    if (has_job) dec_ks_ = ks;
    if (write_failed_) return false;
    if (has_writer_) {
        slot->write_from = from;
        slot->write_len = n;
        // A job done here is no job for the workers; its failure stops the writer at this slot,
        // as a worker's would.
        if (done_here) slot->job_data = nullptr;
        slot->job_done = done_here;
        slot->job_failed = failed_here;
        ++submitted_;
        if (has_job && !done_here) wake(aes);
        wake(writer);
        return true;
    }
    hold.unlock();
    const bool ok = write_all(from, n, out_);
    hold.lock();
    ++submitted_;
    if (ok) {
        ++written_;
    } else {
        write_failed_ = true;
    }
    wake(reader);
    return ok;
}

int chunk_ring::finish(int result) {
    stop_threads();
    return write_failed_ ? -8 : result;
}

void chunk_ring::stop_threads() {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        closing_ = true;
        for (std::condition_variable& c : wakeup_) c.notify_all();
    }
    // The writer first: it empties the queue (waiting for the jobs it meets), and every slot it
    // frees could wake the reader.
    if (has_writer_) platform::join_thread(writer_);
    for (unsigned i = 0; i < aes_started_; ++i) platform::join_thread(aes_[i]);
    if (has_reader_) platform::join_thread(reader_);
    has_writer_ = has_reader_ = false;
    aes_started_ = 0;
}

void chunk_ring::read_ahead(void* self) {
    chunk_ring& r = *static_cast<chunk_ring*>(self);
    std::unique_lock<std::mutex> hold(r.lock_);
    for (;;) {
        r.wait_as(reader, hold, [&r] {
            return r.filled_ < r.written_ + r.slot_count_ || r.closing_ || r.write_failed_;
        });
        if (r.closing_ || r.write_failed_) return;
        chunk_slot& s = r.slot_of(r.filled_);
        hold.unlock();
        s.got = read_up_to(s.buf + 32, r.chunk_, r.in_, &s.failed);
        hold.lock();
        ++r.filled_;
        r.wake(worker);
        // A short chunk is the last: the end of the input or an error.
        if (s.got < r.chunk_) return;
    }
}

void chunk_ring::write_behind(void* self) {
    chunk_ring& r = *static_cast<chunk_ring*>(self);
    std::unique_lock<std::mutex> hold(r.lock_);
    for (;;) {
        r.wait_as(writer, hold, [&r] {
            if (r.written_ == r.submitted_) return r.closing_;
            const chunk_slot& s = r.slot_of(r.written_);
            return s.job_data == nullptr || s.job_done;
        });
        if (r.written_ == r.submitted_) return;  // closing, and everything handed over is out
        const chunk_slot& s = r.slot_of(r.written_);
        bool ok = !s.job_failed;
        if (ok) {
            hold.unlock();
            ok = write_all(s.write_from, s.write_len, r.out_);
            hold.lock();
        }
        if (!ok) {
            r.write_failed_ = true;
            for (std::condition_variable& c : r.wakeup_) c.notify_all();
            return;
        }
        ++r.written_;
        r.wake(reader);
        r.wake(worker);
    }
}

void chunk_ring::decrypt_jobs(void* self) {
    chunk_ring& r = *static_cast<chunk_ring*>(self);
    std::unique_lock<std::mutex> hold(r.lock_);
    for (;;) {
        // Slots without a job are passed over; the writer needs nothing from a worker for them.
        while (r.jobs_taken_ < r.submitted_ && r.slot_of(r.jobs_taken_).job_data == nullptr) {
            ++r.jobs_taken_;
        }
        if (r.jobs_taken_ < r.submitted_) {
            chunk_slot& s = r.slot_of(r.jobs_taken_++);
            ++r.aes_busy_;
            // A failed write makes the rest pointless, but the slot must still be marked done.
            const bool skip = r.write_failed_;
            const dec_schedule* const ks = r.dec_ks_;
            hold.unlock();
            const bool failed =
                !skip && decrypt_cbc(s.job_data, s.job_data, s.job_blocks, s.job_chain, ks) != 0;
            hold.lock();
            --r.aes_busy_;
            s.job_failed = failed;
            s.job_done = true;
            r.wake(writer);
            continue;
        }
        if (r.closing_ || r.write_failed_) return;
        ++r.waiting_[aes];
        r.wakeup_[aes].wait(hold);
        --r.waiting_[aes];
    }
}
