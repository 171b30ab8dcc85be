// SPDX-License-Identifier: MIT
// encrypt_stream and decrypt_stream: the varnix stream read and written in large chunks by the step
// machines of varnix/cbc_cts.h, in front of the sinks of varnix/chunk_sink.h. Contracts in
// stream.h.
#include "varnix/stream.h"

#include <cstddef>
#include <cstdint>

#include "platform/file_identity.h"
#include "platform/threads.h"
#include "varnix/cbc_cts.h"
#include "varnix/chunk_sink.h"
#include "varnix/random_bytes.h"
#include "varnix/test_hooks.h"

namespace {

using std::size_t;
using std::uint8_t;

// Starting the threads and faulting in the queue's slots costs a few hundred microseconds, which
// overlapping the I/O with the AES work wins back from about 2 MiB on; decryption on the
// instruction paths, where AES takes little beside the writing, gains only the overlap of reading
// with writing, and from about 6 MiB on. (Measured on tmpfs; on slower storage they pay sooner.)
constexpr std::uint64_t overlap_from = std::uint64_t{4} << 20;
constexpr std::uint64_t fast_decrypt_overlap_from = std::uint64_t{8} << 20;

// Decides, once, when the pipelined sink takes over: once the input is known to reach `threshold`
// bytes, from its size when it is a regular file, or from what has been read so far; or after the
// seam's number of chunks.
class overlap_rule {
  public:
    overlap_rule(std::FILE* in, std::uint64_t threshold)
        : threshold_(threshold), after_chunks_(varnix_test_hooks.stream.overlap_after_chunks) {
        if (after_chunks_ == overlap_by_size && !platform::is_regular_file(in, size_)) size_ = 0;
    }
    // Called with each whole chunk as it comes, the first included; true at most once.
    bool due(size_t got) {
        if (fired_) return false;
        if (after_chunks_ != overlap_by_size) {
            fired_ = chunks_seen_++ >= after_chunks_;
        } else {
            seen_ += got;
            fired_ = size_ >= threshold_ || seen_ >= threshold_;
        }
        return fired_;
    }

  private:
    std::uint64_t threshold_;
    size_t after_chunks_;
    size_t chunks_seen_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t seen_ = 0;
    bool fired_ = false;
};

// The seam's chunk size, kept to what the slots hold and to whole blocks, at least two.
size_t chunk_in_use() {
    const size_t asked = varnix_test_hooks.stream.chunk_bytes / 16 * 16;
    if (asked < 32) return 32;
    return asked > stream_chunk_bytes ? stream_chunk_bytes : asked;
}

// The stream's last chunk: out when it was ciphered, and the sink finished with `result`, or with
// VARNIX_WRITE_FAILED when the cipher or the write failed.
int end_with(chunk_sink* sink, chunk_slot* slot, bool ciphered, const cts_output& out, int result) {
    return sink->finish(ciphered && sink->write(slot, out) ? result : VARNIX_WRITE_FAILED);
}

}  // namespace

// Each chunk is read into a slot behind the lead of cbc_cts.h; the step machine ciphers it there
// and names the bytes that go out, to the direct sink and, once the input is large enough, to the
// pipelined one.
int encrypt_stream(std::FILE* infile, std::FILE* outfile, const aes::enc_schedule* ks) {
    const size_t chunk_bytes = chunk_in_use();
    direct_sink direct(infile, outfile, chunk_bytes);
    pipelined_sink pipelined(infile, outfile, chunk_bytes);
    chunk_sink* sink = &direct;
    cts_encryption cipher(ks);
    cts_output out;

    chunk_slot* slot = direct.first_chunk(chunk_lead, chunk_bytes);
    fill_iv(slot->buf + held_at);
    cipher.start(slot->buf);
    overlap_rule rule(infile, overlap_from);
    for (;;) {
        if (slot->failed) {
            return end_with(sink, slot, cipher.stop(slot->buf, slot->got, &out), out,
                            VARNIX_READ_FAILED);
        }
        if (slot->got < chunk_bytes) {
            return end_with(sink, slot, cipher.finish(slot->buf, slot->got, &out), out, VARNIX_OK);
        }
        if (!cipher.step(slot->buf, chunk_bytes, &out)) return sink->finish(VARNIX_WRITE_FAILED);
        if (rule.due(chunk_bytes) && pipelined.start(slot, 0, nullptr)) sink = &pipelined;
        if (!sink->write(slot, out)) return sink->finish(VARNIX_WRITE_FAILED);
        slot = sink->next_chunk();
        if (slot == nullptr) return sink->finish(VARNIX_WRITE_FAILED);
    }
}

// The first read takes the IV, the first cipher block and a chunk in one go into the whole slot.
int decrypt_stream(std::FILE* infile, std::FILE* outfile, const aes::dec_schedule* ks) {
    const size_t chunk_bytes = chunk_in_use();
    direct_sink direct(infile, outfile, chunk_bytes);
    pipelined_sink pipelined(infile, outfile, chunk_bytes);
    chunk_sink* sink = &direct;
    cts_decryption cipher(ks);
    cts_output out;

    chunk_slot* slot = direct.first_chunk(0, chunk_lead + chunk_bytes);
    if (slot->got < chunk_lead) {
        // Every encrypted stream has at least 16 bytes; a shorter one is not ours to decrypt.
        if (slot->failed || slot->got < 16) return sink->finish(VARNIX_READ_FAILED);
        return end_with(sink, slot, cipher.finish_short(slot->buf, slot->got, &out), out,
                        VARNIX_OK);
    }
    cipher.start(slot->buf);
    size_t got = slot->got - chunk_lead;
    // Where AES is slower than the I/O, whole chunks go to workers: each block needs only its own
    // cipher block and the one before, both in the buffer.
    const bool slow_aes = aes::aes_path_shares_decryption(aes::active_aes_path());
    const unsigned threads = slow_aes ? platform::aes_thread_count() : 1;
    overlap_rule rule(infile, slow_aes ? overlap_from : fast_decrypt_overlap_from);
    for (;;) {
        if (slot->failed) {
            return end_with(sink, slot, cipher.stop(slot->buf, got, &out), out, VARNIX_READ_FAILED);
        }
        if (got < chunk_bytes) {
            return end_with(sink, slot, cipher.finish(slot->buf, got, &out), out, VARNIX_OK);
        }
        if (rule.due(got) && pipelined.start(slot, threads > 1 ? threads : 0, ks))
            sink = &pipelined;
        if (pipelined.takes_jobs()) {
            cbc_job job;
            cipher.step_later(slot->buf, got, &out, &job);
            if (!pipelined.write_later(slot, out, job)) return sink->finish(VARNIX_WRITE_FAILED);
        } else {
            if (!cipher.step(slot->buf, got, &out)) return sink->finish(VARNIX_WRITE_FAILED);
            if (!sink->write(slot, out)) return sink->finish(VARNIX_WRITE_FAILED);
        }
        slot = sink->next_chunk();
        if (slot == nullptr) return sink->finish(VARNIX_WRITE_FAILED);
        got = slot->got;
    }
}
