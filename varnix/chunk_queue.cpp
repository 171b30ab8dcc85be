// SPDX-License-Identifier: MIT
// The chunk queue: slot states under one lock. Contract in chunk_queue.h.
#include "varnix/chunk_queue.h"

#include <new>

namespace {

// These are the states from which a slot can still come to the writer after close; take_ready
// keeps waiting on them and gives up on the others.
bool is_handed_over(slot_state s) {
    return s == slot_state::job_waiting || s == slot_state::decrypting || s == slot_state::ready;
}

}  // namespace

chunk_queue::~chunk_queue() {
    // Each slot wipes what it held; the caller's slot is the caller's.
    delete[] made_;
}

bool chunk_queue::start(chunk_slot* in_hand, std::size_t count) {
    // `count` must be from 1 to max_ring_slots: 0 would wrap in `count - 1`, and slots_ has no
    // room for more.
    made_ = new (std::nothrow) chunk_slot[count - 1];
    if (made_ == nullptr) return false;
    slots_[0] = in_hand;
    for (std::size_t i = 1; i < count; ++i) slots_[i] = &made_[i - 1];
    count_ = count;
    in_hand->state = slot_state::in_hand;
    in_hand->seq = 0;
    // The counts are set directly, as move would subtract from a state not yet counted. From here
    // on they add up to count_.
    in_state_[static_cast<int>(slot_state::free)] = count - 1;
    in_state_[static_cast<int>(slot_state::in_hand)] = 1;
    return true;
}

int chunk_queue::waiter_of(slot_state s) {
    switch (s) {
        case slot_state::free:
            return for_free;
        case slot_state::filled:
            return for_filled;
        case slot_state::job_waiting:
            return for_job;
        case slot_state::ready:
            return for_ready;
        default:
            return -1;  // nobody waits for a state that its owner leaves by itself
    }
}

template <typename Ready>
void chunk_queue::wait(waiter w, std::unique_lock<std::mutex>& hold, Ready ready) {
    // The test is repeated after each wakeup, since a wakeup may be spurious or the state may have
    // changed again before the lock was regained.
    while (!ready()) {
        ++waiting_[w];
        wakeup_[w].wait(hold);
        --waiting_[w];
    }
}

// Call with lock_ held: the state, its count and waiting_ must change together, or a waiter could
// be missed.
void chunk_queue::move(chunk_slot& s, slot_state to) {
    --in_state_[static_cast<int>(s.state)];
    ++in_state_[static_cast<int>(to)];
    s.state = to;
    const int w = waiter_of(to);
    if (w >= 0 && waiting_[w] > 0) wakeup_[w].notify_one();
}

void chunk_queue::wake_all() {
    for (std::condition_variable& c : wakeup_) c.notify_all();
}

chunk_slot* chunk_queue::take_free_to_read(std::uint64_t pos) {
    std::unique_lock<std::mutex> hold(lock_);
    chunk_slot& s = at(pos);
    wait(for_free, hold, [&] { return failed_ || closed_ || s.state == slot_state::free; });
    if (failed_ || closed_) return nullptr;
    move(s, slot_state::reading);
    return &s;
}

chunk_slot* chunk_queue::take_in_hand(std::uint64_t pos, slot_state from) {
    std::unique_lock<std::mutex> hold(lock_);
    chunk_slot& s = at(pos);
    // `from` may only be free or filled; a wait for any other state would sleep on a condition
    // that move does not signal for it.
    const waiter w = from == slot_state::free ? for_free : for_filled;
    wait(w, hold, [&] { return failed_ || s.state == from; });
    // After a failed write nothing more is read, nor ciphered.
    if (failed_) return nullptr;
    move(s, slot_state::in_hand);
    s.seq = pos;
    return &s;
}

chunk_slot* chunk_queue::take_ready(std::uint64_t pos) {
    std::unique_lock<std::mutex> hold(lock_);
    chunk_slot& s = at(pos);
    // After close, a slot in decrypting is still waited for, while one still in_hand ends the wait
    // with null.
    wait(for_ready, hold, [&] {
        return failed_ || s.state == slot_state::ready || (closed_ && !is_handed_over(s.state));
    });
    if (failed_ || s.state != slot_state::ready) return nullptr;
    move(s, slot_state::writing);
    return &s;
}

chunk_slot* chunk_queue::take_job() {
    std::unique_lock<std::mutex> hold(lock_);
    const auto jobs = [this] { return in_state_[static_cast<int>(slot_state::job_waiting)]; };
    wait(for_job, hold, [&] { return failed_ || closed_ || jobs() > 0; });
    // Closing alone does not end the work: jobs still waiting are given out first.
    if (failed_ || jobs() == 0) return nullptr;
    chunk_slot* oldest = nullptr;
    // Ring order is not age: with 8 slots, chunk 9 sits in slot 1 and chunk 7 in slot 7, so seq
    // decides.
    for (std::size_t i = 0; i < count_; ++i) {
        chunk_slot* const s = slots_[i];
        if (s->state == slot_state::job_waiting && (oldest == nullptr || s->seq < oldest->seq))
            oldest = s;
    }
    move(*oldest, slot_state::decrypting);
    return oldest;
}

bool chunk_queue::put(chunk_slot* s, slot_state to) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (failed_) return false;
    move(*s, to);
    return true;
}

// The count may be out of date once the lock is released.
std::size_t chunk_queue::count_in(slot_state state) {
    const std::lock_guard<std::mutex> hold(lock_);
    return in_state_[static_cast<int>(state)];
}

void chunk_queue::fail() {
    const std::lock_guard<std::mutex> hold(lock_);
    // Set under the lock, so no waiter can test the flag, miss the change and then sleep through
    // the wakeup.
    failed_ = true;
    wake_all();
}

// Unlike after fail, put still succeeds, so running jobs can reach the writer.
void chunk_queue::close() {
    const std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
    wake_all();
}

bool chunk_queue::has_failed() {
    const std::lock_guard<std::mutex> hold(lock_);
    return failed_;
}
