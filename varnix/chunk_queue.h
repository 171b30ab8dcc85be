// SPDX-License-Identifier: MIT
// The bounded queue of the pipelined stream: a fixed ring of chunk slots between the reading, the
// stream's cipher steps, the AES workers and the writing, each slot in one explicit state, with
// one lock over the states.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/secure_wipe.h"
#include "varnix/cbc_cts.h"
#include "varnix/stream.h"

// Where a slot is on its way round. Whoever moves a slot into one of the states marked "owned"
// owns its contents until it moves it on, so the contents themselves need no lock; in the other
// states nobody touches them.
enum class slot_state : std::uint8_t {
    free,         // written out, or never used: for the next read
    reading,      // owned by the reader, which fills it
    filled,       // read ahead, waiting for the stream
    in_hand,      // owned by the stream, which ciphers it
    job_waiting,  // handed over with its decryption still to do
    decrypting,   // owned by an AES worker, running the slot's job
    ready,        // handed over, for the writer
    writing,      // owned by the writer
};
inline constexpr std::size_t slot_state_count = 8;

// A chunk buffer (the layout of cbc_cts.h) and what became of it.
struct chunk_slot {
    std::uint8_t buf[chunk_lead + stream_chunk_bytes];
    std::size_t got = 0;     // bytes the read brought
    bool failed = false;     // the read ended in an error (not the end of the input)
    bool held_data = false;  // read into at least once: wiped at the end
    cts_output out;          // what goes out, once handed over
    cbc_job job;             // decryption before the write, when handed over as job_waiting
    bool job_failed = false;
    std::uint64_t seq = 0;  // the chunk's number since the queue started: workers take the oldest
    slot_state state = slot_state::free;

    // A slot that held plaintext one way or the other is wiped; one never read into holds
    // nothing, and its pages are better left untouched.
    ~chunk_slot() {
        if (!held_data) return;
        platform::secure_wipe(buf, sizeof buf);
        platform::secure_wipe(job.chain, sizeof job.chain);
    }
};

// How many slots the queue has: enough that a slow write or read does not stall the AES work at
// once, few enough to keep the memory small (8 x 1 MiB); with AES workers, four more
// than there are workers, so each can have a chunk while one is being read and one written.
inline constexpr std::size_t ring_slots = 8;
inline constexpr std::size_t max_ring_slots = 32;

// Every party goes round the ring in chunk order, each at a position of its own, and waits on the
// state of the slot there; the AES workers take whichever job is oldest. The queue stops for good
// when a write fails (`fail`); `close` says that nothing more will be handed over, so that the
// writer and the workers end once what was handed over is done, and the reader at once.
class chunk_queue {
  public:
    chunk_queue() = default;
    ~chunk_queue();
    chunk_queue(const chunk_queue&) = delete;
    chunk_queue& operator=(const chunk_queue&) = delete;

    // `count` slots (at most max_ring_slots): the first is `in_hand`, the caller's (in state
    // in_hand, chunk 0), the others are made here. False when there is no memory for them.
    [[nodiscard]] bool start(chunk_slot* in_hand, std::size_t count);

    // Each waits until the slot of chunk `pos` is in the state named, moves it on to the state
    // its caller owns and returns it; null once the queue has stopped, or for the reader and the
    // writer once it is closed and that state can no longer come.
    // The reader's: free -> reading.
    chunk_slot* take_free_to_read(std::uint64_t pos);
    // The stream's: filled, or free when it reads the chunk itself -> in_hand.
    chunk_slot* take_in_hand(std::uint64_t pos, slot_state from);
    // The writer's: ready -> writing.
    chunk_slot* take_ready(std::uint64_t pos);
    // An AES worker's: the oldest job_waiting, whatever its position -> decrypting.
    chunk_slot* take_job();

    // Moves an owned slot on; the party waiting for that state, if any, is woken. False, with the
    // slot left as it was, when the queue has stopped.
    bool put(chunk_slot* s, slot_state to);

    // How many slots are in `state` now.
    [[nodiscard]] std::size_t count_in(slot_state state);

    void fail();   // a write failed: nothing more is written, read or decrypted
    void close();  // the stream hands over nothing more
    [[nodiscard]] bool has_failed();

  private:
    // The conditions: one for each state a party waits for, signalled only while someone waits,
    // so a pipeline that keeps flowing makes no system calls for its hand-overs.
    enum waiter { for_free, for_filled, for_job, for_ready, waiter_count };
    static int waiter_of(slot_state s);
    chunk_slot& at(std::uint64_t pos) { return *slots_[pos % count_]; }
    template <typename Ready>
    void wait(waiter w, std::unique_lock<std::mutex>& hold, Ready ready);
    void move(chunk_slot& s, slot_state to);
    void wake_all();

    chunk_slot* made_ = nullptr;  // slots 1 .. count_-1
    chunk_slot* slots_[max_ring_slots] = {};
    std::size_t count_ = 0;

    std::mutex lock_;
    std::condition_variable wakeup_[waiter_count];
    unsigned waiting_[waiter_count] = {};
    std::size_t in_state_[slot_state_count] = {};
    bool failed_ = false;
    bool closed_ = false;
};
