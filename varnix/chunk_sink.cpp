// SPDX-License-Identifier: MIT
// The two sinks of the stream procedures; contracts in chunk_sink.h.
#include "varnix/chunk_sink.h"

#include <algorithm>
#include <atomic>

#include "platform/error_text.h"
#include "platform/file_identity.h"
#include "platform/progress.h"

namespace {

using std::size_t;
using std::uint8_t;

// The first failure of each kind keeps its reason; reads and writes may fail on threads of their
// own, each with its own error number, so the reason is taken on the failing thread.
struct failure_note {
    std::atomic<bool> failed{false};
    std::atomic<int> reason{0};
    void note() {
        const int why = platform::last_error();
        bool first = false;
        if (failed.compare_exchange_strong(first, true)) reason.store(why);
    }
    void clear() {
        failed.store(false);
        reason.store(0);
    }
};
failure_note read_failure;
failure_note write_failure;

// A count below the request is the end of the input, or a read error that the stream records.
void read_into(chunk_slot& s, size_t offset, size_t n, std::FILE* f) {
    s.held_data = true;
    // A stream that fails without saying why leaves no stale reason behind.
    platform::clear_last_error();
    s.got = std::fread(s.buf + offset, 1, n, f);
    s.failed = s.got < n && std::ferror(f) != 0;
    if (s.failed) read_failure.note();
}

platform::progress_line* progress = nullptr;

bool write_all(const cts_output& out, std::FILE* f) {
    if (out.len == 0) return true;
    platform::clear_last_error();
    if (std::fwrite(out.from, 1, out.len, f) != out.len) {
        write_failure.note();
        return false;
    }
    if (progress != nullptr) progress->add(out.len);
    return true;
}

// The threads need little stack (a read, a write, a CBC pass); a small one keeps many of them
// cheap in a 32-bit address space.
constexpr size_t thread_stack = 256 * 1024;

}  // namespace

void report_stream_progress(platform::progress_line* line) {
    progress = line;
}

namespace {

void clear_stream_failures() {
    read_failure.clear();
    write_failure.clear();
}

}  // namespace

stream_failures last_stream_failures() {
    stream_failures f;
    f.read_failed = read_failure.failed.load();
    f.read_reason = read_failure.reason.load();
    f.write_failed = write_failure.failed.load();
    f.write_reason = write_failure.reason.load();
    return f;
}

// ---- Direct ----

// Every run of a procedure begins here: its failures are its own.
chunk_slot* direct_sink::first_chunk(size_t offset, size_t len) {
    clear_stream_failures();
    read_into(slot_, offset, len, in_);
    return &slot_;
}

chunk_slot* direct_sink::next_chunk() {
    if (failed_) return nullptr;
    read_into(slot_, chunk_lead, chunk_, in_);
    return &slot_;
}

bool direct_sink::write(chunk_slot*, const cts_output& out) {
    if (failed_) return false;
    failed_ = !write_all(out, out_);
    return !failed_;
}

// ---- Pipelined ----

pipelined_sink::~pipelined_sink() {
    stop_threads();
}

bool pipelined_sink::start(chunk_slot* in_hand, unsigned aes_workers, const aes::dec_schedule* ks) {
    if (aes_workers > platform::aes_threads_limit) aes_workers = platform::aes_threads_limit;
    const size_t count = std::clamp<size_t>(aes_workers + 4, ring_slots, max_ring_slots);
    if (!queue_.start(in_hand, count)) return false;
    ks_ = ks;
    has_writer_ = platform::start_thread(writer_, write_behind, this, thread_stack) == 0;
    if (!has_writer_) return false;
    aes_limit_ = aes_workers;
    std::uint64_t size = 0;
    if (platform::is_regular_file(in_, size))
        has_reader_ = platform::start_thread(reader_, read_ahead, this, thread_stack) == 0;
    return true;
}

chunk_slot* pipelined_sink::next_chunk() {
    chunk_slot* s = nullptr;
    if (has_reader_) {
        s = queue_.take_in_hand(next_pos_, slot_state::filled);
    } else {
        s = queue_.take_in_hand(next_pos_, slot_state::free);
        if (s != nullptr) read_into(*s, chunk_lead, chunk_, in_);
    }
    if (s != nullptr) ++next_pos_;
    return s;
}

bool pipelined_sink::write(chunk_slot* slot, const cts_output& out) {
    slot->out = out;
    slot->job_failed = false;
    return queue_.put(slot, slot_state::ready);
}

bool pipelined_sink::write_later(chunk_slot* slot, const cts_output& out, const cbc_job& job) {
    slot->out = out;
    slot->job = job;
    slot->job_failed = false;
    // A new worker only while all of them are busy: the instruction paths keep up with the I/O on
    // one, the table-driven path needs many. Only this thread starts workers.
    if (aes_started_ < aes_limit_ && queue_.count_in(slot_state::decrypting) == aes_started_) {
        if (platform::start_thread(aes_[aes_started_], run_jobs, this, thread_stack) == 0) {
            ++aes_started_;
        } else {
            aes_limit_ = aes_started_;
        }
    }
    if (aes_started_ == 0) {
        // No worker could be started: the job is done here, before the slot is handed over; its
        // failure stops the writer at this slot, as a worker's would.
        slot->job_failed = !run_job(slot->job, ks_);
        return queue_.put(slot, slot_state::ready);
    }
    return queue_.put(slot, slot_state::job_waiting);
}

int pipelined_sink::finish(int result) {
    stop_threads();
    return queue_.has_failed() ? VARNIX_WRITE_FAILED : result;
}

void pipelined_sink::stop_threads() {
    queue_.close();
    // The writer first: it empties the queue (waiting for the jobs it meets), and every slot it
    // frees could wake the reader.
    if (has_writer_) platform::join_thread(writer_);
    for (unsigned i = 0; i < aes_started_; ++i) platform::join_thread(aes_[i]);
    if (has_reader_) platform::join_thread(reader_);
    has_writer_ = has_reader_ = false;
    aes_started_ = 0;
}

void pipelined_sink::read_ahead(void* self) {
    pipelined_sink& p = *static_cast<pipelined_sink*>(self);
    // Chunk 0 is in the stream's hand already.
    for (std::uint64_t pos = 1;; ++pos) {
        chunk_slot* const s = p.queue_.take_free_to_read(pos);
        if (s == nullptr) return;
        read_into(*s, chunk_lead, p.chunk_, p.in_);
        // A short chunk is the last: the end of the input or an error.
        const bool last = s->got < p.chunk_;
        if (!p.queue_.put(s, slot_state::filled) || last) return;
    }
}

void pipelined_sink::write_behind(void* self) {
    pipelined_sink& p = *static_cast<pipelined_sink*>(self);
    for (std::uint64_t pos = 0;; ++pos) {
        chunk_slot* const s = p.queue_.take_ready(pos);
        if (s == nullptr) return;
        if (s->job_failed || !write_all(s->out, p.out_)) {
            p.queue_.fail();
            return;
        }
        p.queue_.put(s, slot_state::free);
    }
}

void pipelined_sink::run_jobs(void* self) {
    pipelined_sink& p = *static_cast<pipelined_sink*>(self);
    for (;;) {
        chunk_slot* const s = p.queue_.take_job();
        if (s == nullptr) return;
        s->job_failed = !run_job(s->job, p.ks_);
        p.queue_.put(s, slot_state::ready);
    }
}
