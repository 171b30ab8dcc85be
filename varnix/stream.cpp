// SPDX-License-Identifier: MIT
// encrypt_stream and decrypt_stream: the varnix stream layout, read and written in large chunks
// through a ring of chunk buffers (varnix/chunk_ring.h), with the last whole block held back
// until the input shows what follows it (nothing, more blocks, or a tail to steal for). Contracts
// in stream.h.
#include "varnix/stream.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/file_identity.h"
#include "platform/secure_wipe.h"
#include "platform/threads.h"
#include "varnix/chunk_ring.h"
#include "varnix/random_bytes.h"
#include "varnix/test_hooks.h"

namespace {

using std::size_t;
using std::uint8_t;

// Starting the threads and faulting in the ring's slots costs a few hundred microseconds, which
// overlapping the I/O with the AES work wins back from about 2 MiB on; decryption on the
// instruction paths, where AES takes little beside the writing, gains only the overlap of reading
// with writing, and from about 6 MiB on. (Measured on tmpfs; on slower storage they pay sooner.)
constexpr std::uint64_t overlap_from = std::uint64_t{4} << 20;
constexpr std::uint64_t fast_decrypt_overlap_from = std::uint64_t{8} << 20;

// Decides when the ring starts its threads: once the input is known to reach `threshold` bytes,
// from its size when it is a regular file, or from what has been read so far; or after the
// seam's number of chunks.
class overlap_rule {
  public:
    overlap_rule(std::FILE* in, std::uint64_t threshold)
        : threshold_(threshold), after_chunks_(varnix_test_hooks.stream.overlap_after_chunks) {
        if (after_chunks_ == overlap_by_size && !platform::is_regular_file(in, size_)) size_ = 0;
    }
    // Called with each whole chunk as it comes, the first included.
    bool due(size_t got) {
        if (after_chunks_ != overlap_by_size) return chunks_seen_++ >= after_chunks_;
        seen_ += got;
        return size_ >= threshold_ || seen_ >= threshold_;
    }

  private:
    std::uint64_t threshold_;
    size_t after_chunks_;
    size_t chunks_seen_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t seen_ = 0;
};

// The chaining block and the ring: everything here may hold plaintext, wiped on every way out.
struct work_area {
    uint8_t chain[16];
    chunk_ring ring;
    work_area(std::FILE* in, std::FILE* out, size_t chunk) : ring(in, out, chunk) {}
    work_area(const work_area&) = delete;
    work_area& operator=(const work_area&) = delete;
    ~work_area() { platform::secure_wipe(chain, sizeof chain); }
};

// The seam's chunk size, kept to what the slots hold and to whole blocks, at least two.
size_t chunk_in_use() {
    const size_t asked = varnix_test_hooks.stream.chunk_bytes / 16 * 16;
    if (asked < 32) return 32;
    return asked > stream_chunk_bytes ? stream_chunk_bytes : asked;
}

void xor_bytes(uint8_t* dest, const uint8_t* src, size_t n) {
    for (size_t j = 0; j < n; ++j) dest[j] ^= src[j];
}

}  // namespace

// Layout of a slot: `held` (16 bytes at offset 16) is the newest cipher block not yet written, at
// first the IV; the plaintext chunk follows it directly. On a read error the blocks go out as if
// they had been read one at a time: each cipher block once the next whole block is in, so the last
// whole block read stays back.
int encrypt_stream(std::FILE* infile, std::FILE* outfile, const enc_schedule* ks) {
    const size_t chunk_bytes = chunk_in_use();
    work_area area(infile, outfile, chunk_bytes);
    chunk_ring& ring = area.ring;
    uint8_t* const chain = area.chain;

    chunk_slot* slot = ring.first_chunk(32, chunk_bytes);
    uint8_t* held = slot->buf + 16;
    uint8_t* data = held + 16;
    size_t got = slot->got;
    bool failed = slot->failed;
    fill_iv(held);
    if (!failed && got < 16) {
        // The whole input: IV || (P ^ IV[0..r-1]), with the 16-byte window at offset r encrypted.
        xor_bytes(data, held, got);
        if (encrypt_block(held + got, held + got, ks) != 0) return ring.finish(VARNIX_WRITE_FAILED);
        return ring.finish(ring.write(slot, held, got + 16) ? VARNIX_OK : VARNIX_WRITE_FAILED);
    }
    std::memcpy(chain, held, 16);
    overlap_rule rule(infile, overlap_from);

    for (;;) {
        const size_t whole = got / 16;
        const size_t r = got % 16;
        if (failed && whole == 0) return ring.finish(VARNIX_READ_FAILED);
        if (encrypt_cbc(data, data, whole, chain, ks) != 0) return ring.finish(VARNIX_WRITE_FAILED);
        if (failed) {
            return ring.finish(ring.write(slot, held, 16 * whole) ? VARNIX_READ_FAILED
                                                                  : VARNIX_WRITE_FAILED);
        }
        if (got == chunk_bytes) {
            // More may follow: everything but the newest block goes out.
            if (!ring.overlapping() && rule.due(got)) ring.overlap(0);
            if (!ring.write(slot, held, chunk_bytes)) return ring.finish(VARNIX_WRITE_FAILED);
            slot = ring.next_chunk();
            if (slot == nullptr) return ring.finish(VARNIX_WRITE_FAILED);
            held = slot->buf + 16;
            data = held + 16;
            got = slot->got;
            failed = slot->failed;
            std::memcpy(held, chain, 16);
            continue;
        }
        if (r == 0)
            return ring.finish(ring.write(slot, held, 16 + got) ? VARNIX_OK : VARNIX_WRITE_FAILED);

        // Ciphertext stealing. C_n is the block just before the tail (the held one when this chunk
        // has no whole block); C_s = E((P_t ^ C_n[0..r-1]) || C_n[r..15]) takes its place and the
        // first r bytes of C_n go last.
        uint8_t* const cn = data + 16 * whole - 16;
        uint8_t* const tail = data + 16 * whole;
        uint8_t x[16];
        for (size_t j = 0; j < 16; ++j)
            x[j] = j < r ? static_cast<uint8_t>(tail[j] ^ cn[j]) : cn[j];
        std::memcpy(tail, cn, r);
        const int rc = encrypt_block(x, cn, ks);
        platform::secure_wipe(x, sizeof x);
        if (rc != 0) return ring.finish(VARNIX_WRITE_FAILED);
        return ring.finish(ring.write(slot, held, 16 + got) ? VARNIX_OK : VARNIX_WRITE_FAILED);
    }
}

// Layout of a slot: the first read takes IV, the first cipher block and a chunk in one go into
// the whole slot; later chunks come at offset 32. `held` (offset 16) is the newest whole cipher
// block not yet decrypted, `chain` the one before it. On a read error each plaintext block goes
// out once the cipher block after it has been read, as if the blocks had been read one at a time.
int decrypt_stream(std::FILE* infile, std::FILE* outfile, const dec_schedule* ks) {
    const size_t chunk_bytes = chunk_in_use();
    work_area area(infile, outfile, chunk_bytes);
    chunk_ring& ring = area.ring;
    uint8_t* const chain = area.chain;

    chunk_slot* slot = ring.first_chunk(0, 32 + chunk_bytes);
    uint8_t* base = slot->buf;
    uint8_t* held = base + 16;
    uint8_t* data = held + 16;
    size_t got = slot->got;
    bool failed = slot->failed;
    if (got < 32) {
        // Every encrypted stream has at least 16 bytes; a shorter one is not ours to decrypt.
        if (failed || got < 16) return ring.finish(VARNIX_READ_FAILED);
        const size_t len = got - 16;
        if (decrypt_block(base + len, base + len, ks) != 0) return ring.finish(VARNIX_WRITE_FAILED);
        xor_bytes(base, base + 16, len);
        return ring.finish(ring.write(slot, base, len) ? VARNIX_OK : VARNIX_WRITE_FAILED);
    }
    std::memcpy(chain, base, 16);
    got -= 32;
    // Where AES is slower than the I/O, whole chunks go to workers: each block needs only its own
    // cipher block and the one before, both in the buffer.
    const bool slow_aes = aes_path_shares_decryption(active_aes_path());
    const unsigned threads = slow_aes ? platform::aes_thread_count() : 1;
    overlap_rule rule(infile, slow_aes ? overlap_from : fast_decrypt_overlap_from);

    for (;;) {
        const size_t whole = got / 16;
        const size_t r = got % 16;
        if (failed) {
            if (decrypt_cbc(held, held, whole, chain, ks) != 0)
                return ring.finish(VARNIX_WRITE_FAILED);
            return ring.finish(ring.write(slot, held, 16 * whole) ? VARNIX_READ_FAILED
                                                                  : VARNIX_WRITE_FAILED);
        }
        if (got == chunk_bytes) {
            // The held block and all but the newest of the chunk; the newest is held next. It is
            // copied out before the slot is handed over, since the slot is read into again.
            uint8_t newest[16];
            std::memcpy(newest, data + chunk_bytes - 16, 16);
            if (!ring.overlapping() && rule.due(got)) ring.overlap(threads > 1 ? threads : 0);
            if (ring.takes_jobs()) {
                // The chain of the next chunk is the last block decrypted here, still cipher text
                // until the job is done.
                uint8_t next_chain[16];
                std::memcpy(next_chain, data + chunk_bytes - 32, 16);
                if (!ring.write_decrypted(slot, held, chunk_bytes, held, whole, chain, ks)) {
                    return ring.finish(VARNIX_WRITE_FAILED);
                }
                std::memcpy(chain, next_chain, 16);
            } else {
                if (decrypt_cbc(held, held, whole, chain, ks) != 0) {
                    return ring.finish(VARNIX_WRITE_FAILED);
                }
                if (!ring.write(slot, held, chunk_bytes)) return ring.finish(VARNIX_WRITE_FAILED);
            }
            slot = ring.next_chunk();
            if (slot == nullptr) return ring.finish(VARNIX_WRITE_FAILED);
            held = slot->buf + 16;
            data = held + 16;
            got = slot->got;
            failed = slot->failed;
            std::memcpy(held, newest, 16);
            continue;
        }
        if (r == 0) {
            if (decrypt_cbc(held, held, whole + 1, chain, ks) != 0) {
                return ring.finish(VARNIX_WRITE_FAILED);
            }
            return ring.finish(ring.write(slot, held, 16 + got) ? VARNIX_OK : VARNIX_WRITE_FAILED);
        }

        // Stealing: every block before C_s is plain CBC, which leaves C_(n-1) in chain. Then
        // D(C_s) = (P_t ^ C_n[0..r-1]) || C_n[r..15], the tail holds C_n[0..r-1], and
        // P_n = D(C_n) ^ C_(n-1).
        if (decrypt_cbc(held, held, whole, chain, ks) != 0) return ring.finish(VARNIX_WRITE_FAILED);
        uint8_t* const cs = held + 16 * whole;
        uint8_t* const tail = cs + 16;
        uint8_t o[16];
        uint8_t cn[16];
        if (decrypt_block(cs, o, ks) != 0) return ring.finish(VARNIX_WRITE_FAILED);
        std::memcpy(cn, tail, r);
        std::memcpy(cn + r, o + r, 16 - r);
        xor_bytes(tail, o, r);
        const int rc = decrypt_block(cn, cs, ks);
        xor_bytes(cs, chain, 16);
        platform::secure_wipe(o, sizeof o);
        if (rc != 0) return ring.finish(VARNIX_WRITE_FAILED);
        return ring.finish(ring.write(slot, held, 16 + got) ? VARNIX_OK : VARNIX_WRITE_FAILED);
    }
}
