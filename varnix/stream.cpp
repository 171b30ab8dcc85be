// encrypt_stream and decrypt_stream: the varnix stream layout, read and written in large chunks
// through one fixed buffer, with the last whole block held back until the input shows what
// follows it (nothing, more blocks, or a tail to steal for). Contracts in stream.h.
#include "varnix/stream.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/secure_wipe.h"
#include "varnix/random_bytes.h"

namespace {

using std::size_t;
using std::uint8_t;

constexpr size_t chunk_bytes = stream_chunk_bytes;

// Two 16-byte slots in front of a chunk, so a held block and the chunk after it are contiguous
// and go out in one write. Everything here may hold plaintext: wiped on every way out.
struct work_area {
    uint8_t buf[32 + chunk_bytes];
    uint8_t chain[16];
    work_area() = default;
    work_area(const work_area&) = delete;
    work_area& operator=(const work_area&) = delete;
    ~work_area() {
        platform::secure_wipe(buf, sizeof buf);
        platform::secure_wipe(chain, sizeof chain);
    }
};

// A count below the request is the end of the input, or a read error that the stream records.
size_t read_up_to(uint8_t* dest, size_t n, std::FILE* f, bool* failed) {
    const size_t got = std::fread(dest, 1, n, f);
    *failed = got < n && std::ferror(f) != 0;
    return got;
}

bool write_all(const uint8_t* src, size_t n, std::FILE* f) {
    return n == 0 || std::fwrite(src, 1, n, f) == n;
}

void xor_bytes(uint8_t* dest, const uint8_t* src, size_t n) {
    for (size_t j = 0; j < n; ++j) dest[j] ^= src[j];
}

}  // namespace

// Layout of the buffer: `held` (16 bytes) is the newest cipher block not yet written, at first the
// IV; the plaintext chunk follows it directly. On a read error the blocks go out as if they had
// been read one at a time: each cipher block once the next whole block is in, so the last whole
// block read stays back.
int encrypt_stream(std::FILE* infile, std::FILE* outfile, const enc_schedule* ks) {
    work_area area;
    uint8_t* const held = area.buf + 16;
    uint8_t* const data = held + 16;
    uint8_t* const chain = area.chain;
    bool failed = false;

    fill_random_bytes(held, 16);
    size_t got = read_up_to(data, chunk_bytes, infile, &failed);
    if (!failed && got < 16) {
        // The whole input: IV || (P ^ IV[0..r-1]), with the 16-byte window at offset r encrypted.
        xor_bytes(data, held, got);
        if (encrypt_block(held + got, held + got, ks) != 0) return VARNIX_WRITE_FAILED;
        return write_all(held, got + 16, outfile) ? VARNIX_OK : VARNIX_WRITE_FAILED;
    }
    std::memcpy(chain, held, 16);

    for (;;) {
        const size_t whole = got / 16;
        const size_t r = got % 16;
        if (failed && whole == 0) return VARNIX_READ_FAILED;
        if (encrypt_cbc(data, data, whole, chain, ks) != 0) return VARNIX_WRITE_FAILED;
        if (failed)
            return write_all(held, 16 * whole, outfile) ? VARNIX_READ_FAILED : VARNIX_WRITE_FAILED;
        if (got == chunk_bytes) {
            // More may follow: everything but the newest block goes out.
            if (!write_all(held, chunk_bytes, outfile)) return VARNIX_WRITE_FAILED;
            std::memcpy(held, chain, 16);
            got = read_up_to(data, chunk_bytes, infile, &failed);
            continue;
        }
        if (r == 0) return write_all(held, 16 + got, outfile) ? VARNIX_OK : VARNIX_WRITE_FAILED;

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
        if (rc != 0) return VARNIX_WRITE_FAILED;
        return write_all(held, 16 + got, outfile) ? VARNIX_OK : VARNIX_WRITE_FAILED;
    }
}

// Layout of the buffer: the first read takes IV, the first cipher block and a chunk in one go.
// `held` is the newest whole cipher block not yet decrypted, `chain` the one before it. On a read
// error each plaintext block goes out once the cipher block after it has been read, as if the
// blocks had been read one at a time.
int decrypt_stream(std::FILE* infile, std::FILE* outfile, const dec_schedule* ks) {
    work_area area;
    uint8_t* const base = area.buf;
    uint8_t* const held = base + 16;
    uint8_t* const data = held + 16;
    uint8_t* const chain = area.chain;
    bool failed = false;

    size_t got = read_up_to(base, 32 + chunk_bytes, infile, &failed);
    if (got < 32) {
        // Every encrypted stream has at least 16 bytes; a shorter one is not ours to decrypt.
        if (failed || got < 16) return VARNIX_READ_FAILED;
        const size_t len = got - 16;
        if (decrypt_block(base + len, base + len, ks) != 0) return VARNIX_WRITE_FAILED;
        xor_bytes(base, base + 16, len);
        return write_all(base, len, outfile) ? VARNIX_OK : VARNIX_WRITE_FAILED;
    }
    std::memcpy(chain, base, 16);
    got -= 32;

    for (;;) {
        const size_t whole = got / 16;
        const size_t r = got % 16;
        if (failed) {
            if (decrypt_cbc(held, held, whole, chain, ks) != 0) return VARNIX_WRITE_FAILED;
            return write_all(held, 16 * whole, outfile) ? VARNIX_READ_FAILED : VARNIX_WRITE_FAILED;
        }
        if (got == chunk_bytes) {
            // The held block and all but the newest of the chunk; the newest is held next.
            if (decrypt_cbc(held, held, whole, chain, ks) != 0) return VARNIX_WRITE_FAILED;
            if (!write_all(held, chunk_bytes, outfile)) return VARNIX_WRITE_FAILED;
            std::memcpy(held, data + chunk_bytes - 16, 16);
            got = read_up_to(data, chunk_bytes, infile, &failed);
            continue;
        }
        if (r == 0) {
            if (decrypt_cbc(held, held, whole + 1, chain, ks) != 0) return VARNIX_WRITE_FAILED;
            return write_all(held, 16 + got, outfile) ? VARNIX_OK : VARNIX_WRITE_FAILED;
        }

        // Stealing: every block before C_s is plain CBC, which leaves C_(n-1) in chain. Then
        // D(C_s) = (P_t ^ C_n[0..r-1]) || C_n[r..15], the tail holds C_n[0..r-1], and
        // P_n = D(C_n) ^ C_(n-1).
        if (decrypt_cbc(held, held, whole, chain, ks) != 0) return VARNIX_WRITE_FAILED;
        uint8_t* const cs = held + 16 * whole;
        uint8_t* const tail = cs + 16;
        uint8_t o[16];
        uint8_t cn[16];
        if (decrypt_block(cs, o, ks) != 0) return VARNIX_WRITE_FAILED;
        std::memcpy(cn, tail, r);
        std::memcpy(cn + r, o + r, 16 - r);
        xor_bytes(tail, o, r);
        const int rc = decrypt_block(cn, cs, ks);
        xor_bytes(cs, chain, 16);
        platform::secure_wipe(o, sizeof o);
        if (rc != 0) return VARNIX_WRITE_FAILED;
        return write_all(held, 16 + got, outfile) ? VARNIX_OK : VARNIX_WRITE_FAILED;
    }
}
