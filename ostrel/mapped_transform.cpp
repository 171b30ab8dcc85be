// The sliced, multi-threaded transform of a mapped file and its way back; the contract is in the
// header. Slices are claimed from a shared counter, so the order of work differs from run to
// run, while every block is still transformed exactly once on its own.
#include "ostrel/mapped_transform.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "ostrel/transform.h"
#include "platform/fault_guard.h"
#include "platform/signals.h"
#include "platform/threads.h"

mapped_transform_seams mapped_transform_test_seams;

namespace {

constexpr std::uint64_t block_len = 16;
constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// A thread looks at the stop note after this much work: about a tenth of a millisecond.
constexpr std::uint64_t default_step = 256 * 1024;
// Slices of this size at most: with 16 threads 256 MiB of views, which a 32-bit process has.
constexpr std::uint64_t max_slice = 16 * mib;
// Smaller slices cost more mapping calls than they win in balance.
constexpr std::uint64_t min_slice = 256 * 1024;
// Below this the file is done on the calling thread alone: starting threads would not pay.
constexpr std::uint64_t default_parallel_from = 1 * mib;
// The workers call the block functions and nothing deep.
constexpr std::size_t worker_stack = 256 * 1024;

enum stop_reason : int { RUNNING = 0, STOP_SIGNAL, STOP_VIEW, STOP_FAULT };

struct run_state {
    const mapped_file* mf;
    transform_keys keys;
    std::uint64_t whole_end;  // the whole blocks before the tail step's bytes
    std::uint64_t length;     // the file's
    std::uint64_t slice_bytes;
    std::uint64_t step_bytes;
    std::uint64_t slices;
    bool single;         // one slice, whose view also holds the tail
    bool forward;        // transforming (true) or putting back (false)
    file_view* first;    // slice 0's view, mapped by the calling thread for the whole run
    std::uint8_t* done;  // per slice: 1 while transformed and not put back
    std::atomic<std::uint64_t> next{0};
    std::atomic<int> stop{RUNNING};
    std::atomic<bool> release_failed{false};
};

void set_stop(run_state& s, int reason) {
    int running = RUNNING;
    s.stop.compare_exchange_strong(running, reason);
}

// Only the forward pass yields to signals: once blocks are being put back, that goes on.
bool should_stop(run_state& s) {
    if (s.stop.load(std::memory_order_relaxed) != RUNNING) return true;
    if (s.forward && stop_requested()) {
        set_stop(s, STOP_SIGNAL);
        return true;
    }
    return false;
}

// The schedules were checked before any block was touched, so the results are known to be 0.
void apply(const transform_keys& keys, bool encrypting, std::uint8_t* data, std::uint64_t bytes) {
    const std::size_t blocks = static_cast<std::size_t>(bytes / block_len);
    if (encrypting) {
        (void)encrypt_blocks(data, data, blocks, keys.enc);
    } else {
        (void)decrypt_blocks(data, data, blocks, keys.dec);
    }
}

struct slice_job {
    run_state* s;
    std::uint64_t slice;
    std::uint8_t* data;
    std::uint64_t length;
    std::uint64_t transformed;  // bytes from data on, done in this pass
};

// Runs under the fault guard: `transformed` is stored only after a step is complete.
void work_on_slice(void* arg) {
    auto* job = static_cast<slice_job*>(arg);
    run_state& s = *job->s;
    const bool encrypting = s.forward == s.keys.encrypt;
    while (job->transformed < job->length) {
        if (s.forward && should_stop(s)) {
            // This slice's own part goes back at once, while its view is still there.
            apply(s.keys, !encrypting, job->data, job->transformed);
            job->transformed = 0;
            return;
        }
        const std::uint64_t n = std::min(s.step_bytes, job->length - job->transformed);
        apply(s.keys, encrypting, job->data + job->transformed, n);
        job->transformed += n;
        if (s.forward && mapped_transform_test_seams.after_step != nullptr)
            mapped_transform_test_seams.after_step(job->slice);
    }
}

std::uint64_t slice_offset(const run_state& s, std::uint64_t i) {
    return i * s.slice_bytes;
}

std::uint64_t slice_length(const run_state& s, std::uint64_t i) {
    return std::min(s.slice_bytes, s.whole_end - slice_offset(s, i));
}

// One slice in the current direction, in `view` (slice 0) or in a view of its own.
void process_slice(run_state& s, std::uint64_t i, file_view* view) {
    if (!s.forward && s.done[i] == 0) return;
    file_view own;
    if (view == nullptr) {
        if (!map_part(*s.mf, slice_offset(s, i), static_cast<std::size_t>(slice_length(s, i)),
                      own)) {
            set_stop(s, STOP_VIEW);
            return;
        }
        view = &own;
    }
    slice_job job{&s, i, view->data + (slice_offset(s, i) - view->offset), slice_length(s, i), 0};
    if (!run_guarded(work_on_slice, &job)) {
        set_stop(s, STOP_FAULT);
    } else if (s.forward) {
        s.done[i] = job.transformed == job.length ? 1 : 0;
    } else {
        s.done[i] = 0;
    }
    if (view == &own && !unmap_part(own)) s.release_failed.store(true);
}

// The loop of every thread: claim the next slice until none is left or the run stops.
void run_slices(run_state& s) {
    while (!should_stop(s)) {
        const std::uint64_t i = s.next.fetch_add(1);
        if (i >= s.slices) return;
        process_slice(s, i, nullptr);
    }
}

void worker_main(void* arg) {
    run_slices(*static_cast<run_state*>(arg));
}

// One pass over all slices in the current direction, on up to `threads` threads. The calling
// thread takes slice 0 (its view is already mapped) and then claims slices like the others.
void run_pass(run_state& s, unsigned threads) {
    s.next.store(1);
    worker_thread pool[aes_threads_limit];
    unsigned started = 0;
    const std::uint64_t wanted = std::min<std::uint64_t>(threads, s.slices);
    for (std::uint64_t t = 1; t < wanted; ++t) {
        // A thread that cannot be started only means fewer threads.
        if (start_thread(pool[started], worker_main, &s, worker_stack) != 0) break;
        ++started;
    }
    if (!should_stop(s)) process_slice(s, 0, s.first);
    run_slices(s);
    for (unsigned t = 0; t < started; ++t) (void)join_thread(pool[t]);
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

std::uint64_t round_up(std::uint64_t n, std::uint64_t unit) {
    return (n + unit - 1) / unit * unit;
}

std::uint64_t choose_slice(std::uint64_t whole_end, unsigned threads, std::uint64_t alignment) {
    if (mapped_transform_test_seams.slice_bytes != 0)
        return round_up(mapped_transform_test_seams.slice_bytes, alignment);
    if (threads <= 1) return max_slice;
    // About four slices a thread, so that threads that finish early find work left.
    const std::uint64_t even = whole_end / (std::uint64_t{threads} * 4);
    return round_up(std::clamp(even, min_slice, max_slice), alignment);
}

// Puts back every slice that the forward pass completed; false when that failed somewhere.
bool put_back(run_state& s, unsigned threads) {
    s.forward = false;
    s.stop.store(RUNNING);
    run_pass(s, threads);
    return s.stop.load() == RUNNING;
}

}  // namespace

mapped_outcome transform_mapped_file(const mapped_file& mf, const transform_keys& keys,
                                     unsigned threads) {
    mapped_outcome out;
    // 0 blocks check the round tag without writing: a refused schedule touches nothing.
    if (encrypt_blocks(nullptr, nullptr, 0, keys.enc) != 0 ||
        decrypt_blocks(nullptr, nullptr, 0, keys.dec) != 0) {
        out.result = MAPPED_BAD_SCHEDULE;
        return out;
    }
    const std::uint64_t length = file_length(mf);
    if (length < block_len) {
        out.result = MAPPED_TOO_SHORT;
        return out;
    }
    const std::uint64_t tail = length % block_len;
    // With a tail, the last whole block belongs to the tail step.
    const std::uint64_t whole_end = tail == 0 ? length : length - tail - block_len;

    const std::uint64_t parallel_from = mapped_transform_test_seams.parallel_from != 0
                                            ? mapped_transform_test_seams.parallel_from
                                            : default_parallel_from;
    if (threads == 0 || whole_end < parallel_from) threads = 1;
    if (threads > aes_threads_limit) threads = aes_threads_limit;

    run_state s;
    s.mf = &mf;
    s.keys = keys;
    s.whole_end = whole_end;
    s.length = length;
    s.slice_bytes = choose_slice(whole_end, threads, view_alignment());
    s.step_bytes = mapped_transform_test_seams.step_bytes != 0
                       ? round_up(mapped_transform_test_seams.step_bytes, block_len)
                       : default_step;
    s.slices = whole_end == 0 ? 1 : (whole_end + s.slice_bytes - 1) / s.slice_bytes;
    s.single = s.slices == 1;
    s.forward = true;

    // Taken before any block is touched, so a file that cannot be viewed stays as it was.
    file_view first;
    const std::uint64_t first_length = s.single ? length : s.slice_bytes;
    if (!map_part(mf, 0, static_cast<std::size_t>(first_length), first)) {
        out.result = MAPPED_FIRST_VIEW_FAILED;
        return out;
    }
    s.first = &first;
    std::uint8_t* const done = new (std::nothrow) std::uint8_t[s.slices]();
    if (done == nullptr) {
        (void)unmap_part(first);
        out.result = MAPPED_FIRST_VIEW_FAILED;
        return out;
    }
    s.done = done;
    out.touched = true;

    run_pass(s, threads);
    int stopped = s.stop.load();
    if (stopped == STOP_FAULT) {
        out.result = MAPPED_FILE_CHANGED;
    } else if (stopped != RUNNING || stop_requested()) {
        // A signal after the last whole slice but before the tail step still cancels.
        const bool restored = put_back(s, threads);
        if (restored) {
            out.result = stopped == STOP_VIEW ? MAPPED_VIEW_FAILED : MAPPED_INTERRUPTED;
        } else {
            out.result = s.stop.load() == STOP_FAULT ? MAPPED_FILE_CHANGED : MAPPED_NOT_RESTORED;
        }
    } else if (tail != 0) {
        file_view own;
        file_view* view = &first;
        const std::uint64_t tail_at = whole_end;
        if (!s.single) {
            view = map_part(mf, tail_at, static_cast<std::size_t>(length - tail_at), own) ? &own
                                                                                          : nullptr;
        }
        if (view == nullptr) {
            out.result = put_back(s, threads) ? MAPPED_VIEW_FAILED : MAPPED_NOT_RESTORED;
        } else {
            tail_job job{&s.keys, keys.encrypt, view->data + (tail_at - view->offset),
                         length - tail_at};
            if (!run_guarded(work_on_tail, &job)) out.result = MAPPED_FILE_CHANGED;
            if (view == &own && !unmap_part(own)) s.release_failed.store(true);
        }
    }
    if (out.result == MAPPED_DONE && mapped_transform_test_seams.after_last_block != nullptr)
        mapped_transform_test_seams.after_last_block();

    delete[] done;
    if (!unmap_part(first)) s.release_failed.store(true);
    out.release_failed = s.release_failed.load();
    return out;
}
