// SPDX-License-Identifier: MIT
// The buffers and the I/O of the stream procedures: a small fixed ring of chunk slots between a
// reader thread, the AES work and a writer thread, so that reading, ciphering and writing
// overlap; CBC decryption of whole chunks may also be spread over AES worker threads. Every chunk
// is still read, ciphered and written in file order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "aes/aes.h"
#include "platform/threads.h"
#include "varnix/stream.h"

// One chunk with room for two 16-byte blocks in front of it, so a block held back from the chunk
// before and this one go out in one write.
struct chunk_slot {
    std::uint8_t buf[32 + stream_chunk_bytes];
    std::size_t got = 0;  // bytes the read brought
    bool failed = false;  // the read ended in an error (not the end of the input)
    // The write this slot was handed over with.
    const std::uint8_t* write_from = nullptr;
    std::size_t write_len = 0;
    // CBC decryption still to be done in place before the write, by an AES worker.
    std::uint8_t* job_data = nullptr;  // null: no job
    std::size_t job_blocks = 0;
    std::uint8_t job_chain[16] = {};
    bool job_done = false;
    bool job_failed = false;
};

// How many slots the ring has once it overlaps: enough that a slow write or read does not stall
// the AES work at once, few enough to stay in the processor's caches (8 x 128 KiB); with AES
// workers, four more than there are workers, so each can have a chunk while one is being read
// and one written.
inline constexpr std::size_t ring_slots = 8;
inline constexpr std::size_t max_ring_slots = 32;

// The procedures take chunks one after the other and hand each slot back through exactly one
// write (possibly empty) before they take the next. Until `overlap` starts the threads, every read
// and write happens at once on the calling thread, as a sequential procedure would do them.
//
// Reads run ahead of the AES work by up to the ring's size; after a failed write no further byte
// is offered to the output, and reading stops. Everything the slots held is wiped on destruction.
class chunk_ring {
  public:
    // `chunk` is the read size of every chunk after the first (a multiple of 16, from 32 to
    // stream_chunk_bytes).
    chunk_ring(std::FILE* in, std::FILE* out, std::size_t chunk);
    ~chunk_ring();
    chunk_ring(const chunk_ring&) = delete;
    chunk_ring& operator=(const chunk_ring&) = delete;

    // Reads the first chunk: up to `len` bytes at `offset` of the first slot (offset + len at most
    // the slot's size). The first slot lives inside the ring, so a short job allocates nothing.
    chunk_slot* first_chunk(std::size_t offset, std::size_t len);

    // From here on, read ahead (regular files only: a read that may wait for ever, on a pipe or a
    // terminal, stays on the calling thread, which can always give up on it) and write behind on
    // threads of their own. Up to `aes_workers` threads (at most 64) may then take decryption jobs
    // handed to `write`; they are started only while every one started so far is busy. A thread
    // or slot that cannot be had means fewer of them, down to none: the work then stays here.
    void overlap(unsigned aes_workers);
    [[nodiscard]] bool overlapping() const { return extra_ != nullptr; }

    // True when `write` takes decryption jobs, so the caller need not decrypt a chunk itself.
    [[nodiscard]] bool takes_jobs() const { return aes_limit_ > 0; }

    // The next chunk: up to `chunk` bytes at offset 32 of the next slot. Only after the
    // previous chunk came whole and its slot was handed to `write`. Null once a write has failed.
    chunk_slot* next_chunk();

    // Hands `n` bytes of the slot, from `from`, to the output, after everything handed over
    // before; the slot is free for reading afterwards. False when a write has failed (this one, if
    // it ran at once, or an earlier one): nothing more will be written.
    [[nodiscard]] bool write(chunk_slot* slot, const std::uint8_t* from, std::size_t n);

    // The same, once `blocks` blocks at `data` inside the slot are CBC-decrypted in place from
    // `chain` (the cipher block before them) by an AES worker. Only when takes_jobs(). A failing
    // decryption counts as a failed write, with nothing of the slot written.
    [[nodiscard]] bool write_decrypted(chunk_slot* slot, const std::uint8_t* from, std::size_t n,
                                       std::uint8_t* data, std::size_t blocks,
                                       const std::uint8_t chain[16], const dec_schedule* ks);

    // Waits until every write handed over is done and the threads have ended. Returns `result`,
    // or -8 when any write failed, which then decides the outcome whatever came after it.
    [[nodiscard]] int finish(int result);

  private:
    enum party { reader, worker, writer, aes };

    static void read_ahead(void* self);
    static void write_behind(void* self);
    static void decrypt_jobs(void* self);
    // Only for chunks from base_ on: those before it never were in the grown ring.
    chunk_slot& slot_of(std::size_t chunk) { return *slots_[(chunk - base_) % slot_count_]; }
    // `ks` is the schedule of the slot's decryption job, null when it has none.
    bool hand_over(chunk_slot* slot, const std::uint8_t* from, std::size_t n,
                   const dec_schedule* ks);
    void stop_threads();
    // One condition each for the parties, signalled only while one of them waits, so a pipeline
    // that keeps flowing makes no system calls for its hand-overs.
    void wake(party p);
    template <typename Ready>
    void wait_as(party p, std::unique_lock<std::mutex>& hold, Ready ready);

    std::FILE* in_;
    std::FILE* out_;
    std::size_t chunk_;
    const dec_schedule* dec_ks_ = nullptr;
    chunk_slot first_;
    chunk_slot* extra_ = nullptr;  // slots 1 .. slot_count_-1 once overlapping
    chunk_slot* slots_[max_ring_slots] = {};
    std::size_t slot_count_ = 1;
    std::size_t base_ = 0;  // the chunk in the first slot when the ring grew

    std::mutex lock_;
    std::condition_variable wakeup_[4];
    unsigned waiting_[4] = {};
    // Chunk counters, all under lock_: read, taken by the procedure, handed to write, taken by an
    // AES worker, written.
    std::size_t filled_ = 0;
    std::size_t taken_ = 0;
    std::size_t submitted_ = 0;
    std::size_t jobs_taken_ = 0;
    std::size_t written_ = 0;
    bool closing_ = false;
    bool write_failed_ = false;

    platform::worker_thread reader_;
    platform::worker_thread writer_;
    bool has_reader_ = false;
    bool has_writer_ = false;
    platform::worker_thread aes_[platform::aes_threads_limit];
    unsigned aes_started_ = 0;
    unsigned aes_limit_ = 0;  // 0: decryption stays with the caller
    unsigned aes_busy_ = 0;
};
