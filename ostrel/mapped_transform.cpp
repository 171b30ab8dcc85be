// SPDX-License-Identifier: MIT
// The windowed, sliced, multi-threaded transform of a mapped file and its way back; the contract
// is in the header. Slices are claimed from a shared counter, so the order of work differs from
// run to run, while every block is still transformed exactly once on its own.
#include "ostrel/mapped_transform.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "ostrel/test_hooks.h"
#include "ostrel/transform.h"
#include "platform/fault_guard.h"
#include "platform/signals.h"
#include "platform/threads.h"

namespace {

constexpr std::uint64_t block_len = 16;
constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// A thread looks at the stop note after this much work: about a tenth of a millisecond.
constexpr std::uint64_t default_step = 256 * 1024;
// Windows this large keep the mapping calls few (each release of a view holds up every thread's
// page faults for a while); larger ones were no faster here (tmpfs, 15 threads), and they bound
// the pages mapped at once. A 32-bit process gets a smaller one for its smaller address space.
constexpr std::uint64_t default_window = sizeof(void*) >= 8 ? 256 * mib : 128 * mib;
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

enum stop_reason : int { RUNNING = 0, STOP_SIGNAL, STOP_VIEW, STOP_FAULT };

struct run_state {
    const platform::mapped_file* mf;
    transform_keys keys;
    std::uint64_t whole_end;  // the whole blocks before the tail step's bytes
    std::uint64_t length;     // the file's
    std::uint64_t slice_bytes;
    std::uint64_t step_bytes;
    std::uint64_t slices;                       // over the whole file
    std::uint64_t window_slices;                // slices a window holds
    std::uint64_t windows;                      // at least 1
    bool forward;                               // transforming (true) or putting back (false)
    const platform::file_view* view = nullptr;  // the window being worked on
    std::uint64_t pass_end = 0;                 // the slice after the window's last
    std::uint8_t* done = nullptr;               // per slice: 1 while transformed and not put back
    std::atomic<std::uint64_t> next{0};
    std::atomic<int> stop{RUNNING};
};

void set_stop(run_state& s, int reason) {
    int running = RUNNING;
    s.stop.compare_exchange_strong(running, reason);
}

// Only the forward pass yields to signals: once blocks are being put back, that goes on.
bool should_stop(run_state& s) {
    if (s.stop.load(std::memory_order_relaxed) != RUNNING) return true;
    if (s.forward && platform::stop_requested()) {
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
            // This slice's own part goes back at once.
            apply(s.keys, !encrypting, job->data, job->transformed);
            job->transformed = 0;
            return;
        }
        const std::uint64_t n = std::min(s.step_bytes, job->length - job->transformed);
        apply(s.keys, encrypting, job->data + job->transformed, n);
        job->transformed += n;
        if (s.forward && ostrel_test_hooks.mapped_transform.after_step != nullptr)
            ostrel_test_hooks.mapped_transform.after_step(job->slice);
    }
}

// One slice in the current direction, inside the current window.
void process_slice(run_state& s, std::uint64_t i) {
    if (!s.forward && s.done[i] == 0) return;
    const std::uint64_t offset = i * s.slice_bytes;
    slice_job job{&s, i, s.view->data + (offset - s.view->offset),
                  std::min(s.slice_bytes, s.whole_end - offset), 0};
    if (!platform::run_guarded(work_on_slice, &job)) {
        set_stop(s, STOP_FAULT);
    } else if (s.forward) {
        s.done[i] = job.transformed == job.length ? 1 : 0;
    } else {
        s.done[i] = 0;
    }
}

// The loop of every thread: claim the next slice of the window until none is left or the run
// stops.
void run_slices(run_state& s) {
    while (!should_stop(s)) {
        const std::uint64_t i = s.next.fetch_add(1);
        if (i >= s.pass_end) return;
        process_slice(s, i);
    }
}

void worker_main(void* arg) {
    run_slices(*static_cast<run_state*>(arg));
}

// The slices of window w, in the current direction, on up to `threads` threads, this one too.
void run_window(run_state& s, std::uint64_t w, unsigned threads) {
    const std::uint64_t first = w * s.window_slices;
    s.pass_end = std::min(first + s.window_slices, s.slices);
    if (first >= s.pass_end) return;
    s.next.store(first);
    platform::worker_thread pool[platform::aes_threads_limit];
    unsigned started = 0;
    const std::uint64_t wanted = std::min<std::uint64_t>(threads, s.pass_end - first);
    for (std::uint64_t t = 1; t < wanted; ++t) {
        // A thread that cannot be started only means fewer threads.
        if (platform::start_thread(pool[started], worker_main, &s, worker_stack) != 0) break;
        ++started;
    }
    run_slices(s);
    for (unsigned t = 0; t < started; ++t) (void)platform::join_thread(pool[t]);
}

// Window w as one view: its slices, and for the last window the tail bytes too.
bool map_window(const run_state& s, std::uint64_t w, platform::file_view& v) {
    const std::uint64_t offset = w * s.window_slices * s.slice_bytes;
    const std::uint64_t end =
        w + 1 == s.windows ? s.length
                           : std::min((w + 1) * s.window_slices * s.slice_bytes, s.whole_end);
    return platform::map_part(*s.mf, offset, static_cast<std::size_t>(end - offset), v);
}

struct tail_job {
    const transform_keys* keys;
    std::uint8_t* data;  // the last whole block, the partial one after it
    std::uint64_t length;
};

void work_on_tail(void* arg) {
    auto* job = static_cast<tail_job*>(arg);
    if (job->keys->encrypt) {
        (void)encrypt_in_place(job->data, job->length, job->keys->enc);
    } else {
        (void)decrypt_in_place(job->data, job->length, job->keys->dec);
    }
}

std::uint64_t round_up(std::uint64_t n, std::uint64_t unit) {
    return (n + unit - 1) / unit * unit;
}

std::uint64_t choose_slice(std::uint64_t whole_end, std::uint64_t window, unsigned threads) {
    if (ostrel_test_hooks.mapped_transform.slice_bytes != 0)
        return round_up(ostrel_test_hooks.mapped_transform.slice_bytes, block_len);
    if (threads <= 1) return max_slice;
    // About four slices a thread in a window.
    const std::uint64_t even = std::min(whole_end, window) / (std::uint64_t{threads} * 4);
    return round_up(std::clamp(even, min_slice, max_slice), 4096);
}

// Puts back every slice of windows 0..last that the forward pass completed; false when a
// window could not be mapped or a page went away.
bool put_back(run_state& s, std::uint64_t last, unsigned threads, bool& release_failed) {
    s.forward = false;
    bool all = true;
    for (std::uint64_t w = 0; w <= last; ++w) {
        const std::uint64_t first = w * s.window_slices;
        const std::uint64_t end = std::min(first + s.window_slices, s.slices);
        bool any = false;
        for (std::uint64_t i = first; i < end; ++i) any = any || s.done[i] != 0;
        if (!any) continue;
        platform::file_view v;
        if (!map_window(s, w, v)) {
            all = false;  // the others are still put back
            continue;
        }
        s.view = &v;
        s.stop.store(RUNNING);
        run_window(s, w, threads);
        if (s.stop.load() != RUNNING) all = false;
        if (!platform::unmap_part(v)) release_failed = true;
    }
    return all;
}

}  // namespace

mapped_outcome transform_mapped_file(const platform::mapped_file& mf, const transform_keys& keys,
                                     unsigned threads) {
    mapped_outcome out;
    // 0 blocks check the round tag without writing: a refused schedule touches nothing.
    if (encrypt_blocks(nullptr, nullptr, 0, keys.enc) != 0 ||
        decrypt_blocks(nullptr, nullptr, 0, keys.dec) != 0) {
        out.result = MAPPED_BAD_SCHEDULE;
        return out;
    }
    const std::uint64_t length = platform::file_length(mf);
    if (length < block_len) {
        out.result = MAPPED_TOO_SHORT;
        return out;
    }
    const std::uint64_t tail = length % block_len;
    // With a tail, the last whole block belongs to the tail step.
    const std::uint64_t whole_end = tail == 0 ? length : length - tail - block_len;

    const mapped_transform_seams& seams = ostrel_test_hooks.mapped_transform;
    const std::uint64_t parallel_from =
        seams.parallel_from != 0 ? seams.parallel_from : default_parallel_from;
    if (threads == 0 || whole_end < parallel_from) threads = 1;
    if (seams.parallel_from == 0 && threads > whole_end / bytes_per_thread)
        threads = static_cast<unsigned>(std::max<std::uint64_t>(1, whole_end / bytes_per_thread));
    if (threads > platform::aes_threads_limit) threads = platform::aes_threads_limit;
    const std::uint64_t window_target =
        seams.window_bytes != 0 ? seams.window_bytes : default_window;

    run_state s;
    s.mf = &mf;
    s.keys = keys;
    s.whole_end = whole_end;
    s.length = length;
    s.slice_bytes = choose_slice(whole_end, window_target, threads);
    s.step_bytes = seams.step_bytes != 0 ? round_up(seams.step_bytes, block_len) : default_step;
    s.slices = (whole_end + s.slice_bytes - 1) / s.slice_bytes;
    s.window_slices = round_up(window_target, s.slice_bytes) / s.slice_bytes;
    s.windows = s.slices == 0 ? 1 : (s.slices + s.window_slices - 1) / s.window_slices;
    s.forward = true;

    // Taken before any block is touched, so a file that cannot be viewed stays as it was.
    platform::file_view v;
    if (!map_window(s, 0, v)) {
        out.result = MAPPED_FIRST_VIEW_FAILED;
        return out;
    }
    // One mark per slice records what is done, for the put-back. Without memory for the marks no
    // block may change (none could be put back), so the run ends as when the first view cannot be
    // mapped: nothing touched, reported by the command as code 3 with its fixed text, the one
    // code for what runs out before any block changes.
    std::uint8_t* const done = new (std::nothrow) std::uint8_t[s.slices + 1]();
    if (done == nullptr) {
        (void)platform::unmap_part(v);
        out.result = MAPPED_FIRST_VIEW_FAILED;
        return out;
    }
    s.done = done;
    out.touched = true;

    std::uint64_t w = 0;
    bool finished = false;
    for (;;) {
        s.view = &v;
        run_window(s, w, threads);
        const bool last = w + 1 == s.windows;
        // A signal after the last whole slice but before the tail step still cancels.
        if (last && s.stop.load() == RUNNING && !platform::stop_requested()) {
            if (tail != 0) {
                tail_job job{&s.keys, v.data + (whole_end - v.offset), length - whole_end};
                if (!platform::run_guarded(work_on_tail, &job)) set_stop(s, STOP_FAULT);
            }
            finished = s.stop.load() == RUNNING;
        }
        if (!platform::unmap_part(v)) {
            // Left mapped until the process ends; the run goes on in a view of its own.
            out.release_failed = true;
            v = platform::file_view{};
        }
        if (last || should_stop(s)) break;
        ++w;
        if (!map_window(s, w, v)) {
            set_stop(s, STOP_VIEW);
            break;
        }
    }

    const int stopped = s.stop.load();
    if (finished) {
        out.result = MAPPED_DONE;
        if (seams.after_last_block != nullptr) seams.after_last_block();
    } else if (stopped == STOP_FAULT) {
        out.result = MAPPED_FILE_CHANGED;
    } else if (!put_back(s, w, threads, out.release_failed)) {
        out.result = s.stop.load() == STOP_FAULT ? MAPPED_FILE_CHANGED : MAPPED_NOT_RESTORED;
    } else {
        out.result = stopped == STOP_VIEW ? MAPPED_VIEW_FAILED : MAPPED_INTERRUPTED;
    }
    delete[] done;
    return out;
}
