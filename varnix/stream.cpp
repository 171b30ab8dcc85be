// encrypt_stream and decrypt_stream: the varnix stream layout, one block of look-ahead, three
// 16-byte slots that swap roles instead of copying data. Contracts in stream.h.
#include "varnix/stream.h"

#include <cstddef>
#include <cstdint>

#include "platform/secure_wipe.h"
#include "varnix/random_bytes.h"

namespace {

using std::size_t;
using std::uint8_t;

constexpr int read_failed = -7;
constexpr int write_failed = -8;

// The 48-byte working area (three slots at 0, 16, 32) and decryption's output block. Both hold
// plaintext, so they are wiped on every way out.
struct work_area {
    uint8_t slots[48];
    uint8_t out[16];
    work_area() = default;
    work_area(const work_area&) = delete;
    work_area& operator=(const work_area&) = delete;
    ~work_area() {
        secure_wipe(slots, sizeof slots);
        secure_wipe(out, sizeof out);
    }
};

// A count below the request is the end of the input, or a read error that the stream records.
size_t read_up_to(uint8_t* dest, size_t n, std::FILE* f, bool* failed) {
    const size_t got = std::fread(dest, 1, n, f);
    *failed = got < n && std::ferror(f) != 0;
    return got;
}

bool write_all(const uint8_t* src, size_t n, std::FILE* f) {
    return std::fwrite(src, 1, n, f) == n;
}

void xor_bytes(uint8_t* dest, const uint8_t* src, size_t n) {
    for (size_t j = 0; j < n; ++j) dest[j] ^= src[j];
}

}  // namespace

int encrypt_stream(std::FILE* infile, std::FILE* outfile, const enc_schedule* ks) {
    work_area area;
    uint8_t* const base = area.slots;
    bool failed = false;

    fill_random_bytes(base, 16);
    size_t r = read_up_to(base + 16, 16, infile, &failed);
    if (failed) return read_failed;
    if (r < 16) {
        // The whole input: IV || (P ^ IV[0..r-1]), with the 16-byte window at offset r encrypted.
        xor_bytes(base + 16, base, r);
        if (encrypt_block(base + r, base + r, ks) != 0) return write_failed;
        return write_all(base, r + 16, outfile) ? 0 : write_failed;
    }
    if (!write_all(base, 16, outfile)) return write_failed;

    // w: the block to encrypt next (chaining value before it is XORed), x: the other operand of
    // that XOR, n: look-ahead. XOR is symmetric, so w and x may swap meanings from turn to turn.
    uint8_t* w = base;
    uint8_t* x = base + 16;
    uint8_t* n = base + 32;
    for (;;) {
        r = read_up_to(n, 16, infile, &failed);
        if (failed) return read_failed;
        xor_bytes(w, x, 16);
        if (encrypt_block(w, w, ks) != 0) return write_failed;
        if (r >= 1 && r <= 15) {
            // Ciphertext stealing: the stolen block goes first, the first r bytes of C_n last.
            xor_bytes(n, w, r);
            for (size_t j = r; j < 16; ++j) n[j] = w[j];
            if (encrypt_block(n, n, ks) != 0) return write_failed;
            if (!write_all(n, 16, outfile) || !write_all(w, r, outfile)) return write_failed;
            return 0;
        }
        if (!write_all(w, 16, outfile)) return write_failed;
        if (r == 0) return 0;
        uint8_t* const written = w;
        w = n;
        n = x;
        x = written;
    }
}

int decrypt_stream(std::FILE* infile, std::FILE* outfile, const dec_schedule* ks) {
    work_area area;
    uint8_t* const base = area.slots;
    uint8_t* const o = area.out;
    bool failed = false;

    size_t r = read_up_to(base, 32, infile, &failed);
    if (failed) return read_failed;
    if (r < 32) {
        // Every encrypted stream has at least 16 bytes; a shorter one is not ours to decrypt.
        if (r < 16) return read_failed;
        const size_t len = r - 16;
        if (decrypt_block(base + len, base + len, ks) != 0) return write_failed;
        xor_bytes(base, base + 16, len);
        return write_all(base, len, outfile) ? 0 : write_failed;
    }

    // a: the previous cipher block (at first the IV), b: the current one, n: look-ahead.
    uint8_t* a = base;
    uint8_t* b = base + 16;
    uint8_t* n = base + 32;
    for (;;) {
        r = read_up_to(n, 16, infile, &failed);
        if (failed) return read_failed;
        if (decrypt_block(b, o, ks) != 0) return write_failed;
        if (r >= 1 && r <= 15) {
            // b holds C_s, n the first r bytes of C_n, a holds C_(n-1).
            xor_bytes(o, n, r);                           // o[0..r-1] is now P_t
            for (size_t j = r; j < 16; ++j) n[j] = o[j];  // n is now C_n
            if (decrypt_block(n, n, ks) != 0) return write_failed;
            xor_bytes(n, a, 16);
            if (!write_all(n, 16, outfile) || !write_all(o, r, outfile)) return write_failed;
            return 0;
        }
        xor_bytes(o, a, 16);
        if (!write_all(o, 16, outfile)) return write_failed;
        if (r == 0) return 0;
        uint8_t* const previous = a;
        a = b;
        b = n;
        n = previous;
    }
}
