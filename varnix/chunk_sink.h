// SPDX-License-Identifier: MIT
// Where the stream procedures' chunks come from and their output goes: a direct sink, which reads
// and writes each chunk at once on the calling thread as a sequential procedure does, and a
// pipelined one, which takes over from it in mid-stream and overlaps reading, the AES work and
// writing on threads of their own around a chunk queue (varnix/chunk_queue.h). Either way every
// chunk is read, ciphered and written in input order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "aes/aes.h"
#include "platform/threads.h"
#include "varnix/cbc_cts.h"
#include "varnix/chunk_queue.h"

// The calls of the stream procedure, from one thread: chunks one after the other, each slot handed
// back through exactly one write (possibly empty) before the next is asked for. After a failed
// write no further byte is offered to the output, and reading stops.
class chunk_sink {
  public:
    virtual ~chunk_sink() = default;

    // The next chunk: up to `chunk` bytes at chunk_lead in the next slot. Only after the previous
    // chunk came whole and its slot was handed to a write. Null once a write has failed.
    virtual chunk_slot* next_chunk() = 0;

    // Hands the slot's `out` bytes to the output, after everything handed over before; the slot
    // is free for reading afterwards. False when a write has failed (this one, if it ran at once,
    // or an earlier one): nothing more will be written.
    [[nodiscard]] virtual bool write(chunk_slot* slot, const cts_output& out) = 0;

    // Waits until every write handed over is done and any threads have ended. Returns `result`,
    // or -8 when a write failed, which then decides the outcome whatever came after it.
    [[nodiscard]] virtual int finish(int result) = 0;

  protected:
    chunk_sink() = default;
    chunk_sink(const chunk_sink&) = default;
    chunk_sink& operator=(const chunk_sink&) = default;
};

// Every read and write at once, on the calling thread, in one slot of its own, which it wipes at
// the end. A short stream allocates nothing.
class direct_sink final : public chunk_sink {
  public:
    // `chunk` is the read size of every chunk after the first (a multiple of 16, from 32 to
    // stream_chunk_bytes).
    direct_sink(std::FILE* in, std::FILE* out, std::size_t chunk)
        : in_(in), out_(out), chunk_(chunk) {}
    direct_sink(const direct_sink&) = delete;
    direct_sink& operator=(const direct_sink&) = delete;

    // Reads the first chunk: up to `len` bytes at `offset` of the slot (offset + len at most the
    // slot's size).
    chunk_slot* first_chunk(std::size_t offset, std::size_t len);

    chunk_slot* next_chunk() override;
    [[nodiscard]] bool write(chunk_slot* slot, const cts_output& out) override;
    [[nodiscard]] int finish(int result) override { return result; }

  private:
    std::FILE* in_;
    std::FILE* out_;
    std::size_t chunk_;
    bool failed_ = false;
    chunk_slot slot_;
};

// Reads ahead (regular files only: a read that may wait for ever, on a pipe or a terminal, stays
// on the calling thread, which can always give up on it) and writes behind on threads of its own;
// with a decryption schedule, AES workers may take the decryption of whole chunks handed to
// `write_later`. Reads run ahead of the AES work by up to the queue's size.
class pipelined_sink final : public chunk_sink {
  public:
    pipelined_sink(std::FILE* in, std::FILE* out, std::size_t chunk)
        : in_(in), out_(out), chunk_(chunk) {}
    ~pipelined_sink() override;
    pipelined_sink(const pipelined_sink&) = delete;
    pipelined_sink& operator=(const pipelined_sink&) = delete;

    // Takes over after the chunk in `in_hand`, the direct sink's slot, before it is written: that
    // slot is then the queue's first, and stays the direct sink's to wipe. Up to `aes_workers`
    // threads (at most 64) may take jobs on `ks`; they start only while every one started so far
    // is busy. A reader or worker thread that cannot be had means fewer of them, down to none: the
    // work then stays with the caller. False, with nothing changed, when the writer thread or
    // the slots cannot be had: the direct sink goes on.
    [[nodiscard]] bool start(chunk_slot* in_hand, unsigned aes_workers,
                             const aes::dec_schedule* ks);

    // True when `write_later` takes decryption jobs, so the caller need not decrypt a chunk.
    [[nodiscard]] bool takes_jobs() const { return aes_limit_ > 0; }

    chunk_slot* next_chunk() override;
    [[nodiscard]] bool write(chunk_slot* slot, const cts_output& out) override;
    // The same, once `job` has run on a worker; a failing job counts as a failed write, with
    // nothing of the slot written. Only when takes_jobs().
    [[nodiscard]] bool write_later(chunk_slot* slot, const cts_output& out, const cbc_job& job);
    [[nodiscard]] int finish(int result) override;

  private:
    static void read_ahead(void* self);
    static void write_behind(void* self);
    static void run_jobs(void* self);
    void stop_threads();

    std::FILE* in_;
    std::FILE* out_;
    std::size_t chunk_;
    const aes::dec_schedule* ks_ = nullptr;
    chunk_queue queue_;
    std::uint64_t next_pos_ = 1;  // the next chunk the stream takes; the one in hand is 0

    platform::worker_thread reader_;
    platform::worker_thread writer_;
    bool has_reader_ = false;
    bool has_writer_ = false;
    platform::worker_thread aes_[platform::aes_threads_limit];
    unsigned aes_started_ = 0;
    unsigned aes_limit_ = 0;  // 0: decryption stays with the caller
};
