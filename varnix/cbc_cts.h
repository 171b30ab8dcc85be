// SPDX-License-Identifier: MIT
// The varnix stream's cipher, CBC with ciphertext stealing, as one step machine a direction over
// chunks the caller reads and writes: each step ciphers a chunk in place in its buffer and says
// which bytes of that buffer go out next. No I/O and no threads here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "aes/aes.h"

// A chunk buffer: `chunk_lead` bytes, then the chunk. The newest cipher block, which goes out only
// once the input shows what follows it, is held back and put into the last block of the lead,
// `held_at`, so that it leaves in one write with the chunk after it. Decryption's first read fills
// the whole lead as well: the IV, then the first cipher block.
inline constexpr std::size_t held_at = 16;
inline constexpr std::size_t chunk_lead = 32;

// The bytes of a chunk buffer due for the output, in order after everything due before; `len`
// may be 0.
struct cts_output {
    const std::uint8_t* from = nullptr;
    std::size_t len = 0;
};

// CBC decryption of whole blocks in place, left for later, for another thread: the step that made
// it has moved on, and the job needs nothing but its own buffer and its chain.
struct cbc_job {
    std::uint8_t* data = nullptr;
    std::size_t blocks = 0;
    std::uint8_t chain[16] = {};  // the cipher block before data
};

// Runs a job: false when the schedule is not built (its round tag is bad).
[[nodiscard]] bool run_job(cbc_job& job, const aes::dec_schedule* ks);

// Every step below takes a chunk buffer `buf` with `n` bytes of input at buf + chunk_lead, and
// fills `out` with what goes out; false means the schedule was bad, with nothing to write. The
// steps run in input order: `start` on the first buffer, then `step` on every whole chunk with
// more input to follow, and then either `finish` at the end of the input or `stop` after a read
// error, which leaves out what reading block by block would not have written yet: every block
// whose successor was not read whole.

// Encryption: the IV, then the cipher text.
class cts_encryption {
  public:
    explicit cts_encryption(const aes::enc_schedule* ks) : ks_(ks) {}
    ~cts_encryption();
    cts_encryption(const cts_encryption&) = delete;
    cts_encryption& operator=(const cts_encryption&) = delete;

    // The IV is at buf + held_at: the first block out.
    void start(const std::uint8_t* buf);
    [[nodiscard]] bool step(std::uint8_t* buf, std::size_t n, cts_output* out);
    [[nodiscard]] bool finish(std::uint8_t* buf, std::size_t n, cts_output* out);
    [[nodiscard]] bool stop(std::uint8_t* buf, std::size_t n, cts_output* out);

  private:
    [[nodiscard]] bool encrypt_whole(std::uint8_t* buf, std::size_t blocks);
    // The two tails of the stream: an input under 16 bytes as a whole, and a final partial block
    // after at least one whole one.
    [[nodiscard]] bool short_stream(std::uint8_t* buf, std::size_t n, cts_output* out);
    [[nodiscard]] bool steal(std::uint8_t* buf, std::size_t n, cts_output* out);

    const aes::enc_schedule* ks_;
    std::uint8_t chain_[16] = {};  // the newest cipher block: held back, and the chaining value
    bool stepped_ = false;         // a chunk went by: the short layout is out of the question
};

// Decryption: the plaintext. The first buffer takes up to chunk_lead + chunk bytes at its start;
// fewer than chunk_lead is the short layout, handed to `finish_short` instead of `start`.
class cts_decryption {
  public:
    explicit cts_decryption(const aes::dec_schedule* ks) : ks_(ks) {}
    ~cts_decryption();
    cts_decryption(const cts_decryption&) = delete;
    cts_decryption& operator=(const cts_decryption&) = delete;

    // A stream of `got` bytes, from 16 to chunk_lead - 1, at buf: the whole of it.
    [[nodiscard]] bool finish_short(std::uint8_t* buf, std::size_t got, cts_output* out);

    // The IV and the first cipher block fill the lead of buf.
    void start(const std::uint8_t* buf);
    [[nodiscard]] bool step(std::uint8_t* buf, std::size_t n, cts_output* out);
    // The same step with its decryption left to `job`: `out` is plaintext once the job has run.
    void step_later(std::uint8_t* buf, std::size_t n, cts_output* out, cbc_job* job);
    [[nodiscard]] bool finish(std::uint8_t* buf, std::size_t n, cts_output* out);
    [[nodiscard]] bool stop(std::uint8_t* buf, std::size_t n, cts_output* out);

  private:
    // A final partial block: the stolen block and the tail.
    [[nodiscard]] bool steal(std::uint8_t* buf, std::size_t n, cts_output* out);
    // Takes the held block into buf and the chunk's newest block out of it.
    std::uint8_t* hold_next(std::uint8_t* buf, std::size_t n);
    [[nodiscard]] bool decrypt_from_held(std::uint8_t* buf, std::size_t blocks);

    const aes::dec_schedule* ks_;
    std::uint8_t chain_[16] = {};  // the cipher block before the held one
    std::uint8_t held_[16] = {};   // the newest cipher block, not yet decrypted
};
