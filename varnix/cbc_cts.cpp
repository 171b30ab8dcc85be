// SPDX-License-Identifier: MIT
// The step machines of CBC with ciphertext stealing; contracts in cbc_cts.h.
#include "varnix/cbc_cts.h"

#include <cstring>

#include "platform/secure_wipe.h"

namespace {

using std::size_t;
using std::uint8_t;

void xor_bytes(uint8_t* dest, const uint8_t* src, size_t n) {
    for (size_t j = 0; j < n; ++j) dest[j] ^= src[j];
}

}  // namespace

bool run_job(cbc_job& job, const aes::dec_schedule* ks) {
    return aes::decrypt_cbc(job.data, job.data, job.blocks, job.chain, ks) == 0;
}

// ---- Encryption: the held block is the chaining value itself ----

cts_encryption::~cts_encryption() {
    platform::secure_wipe(chain_, sizeof chain_);
}

void cts_encryption::start(const uint8_t* buf) {
    std::memcpy(chain_, buf + held_at, 16);
}

// The held block back in front, the chunk's whole blocks encrypted after it; the newest block
// stays in chain_ too.
bool cts_encryption::encrypt_whole(uint8_t* buf, size_t blocks) {
    std::memcpy(buf + held_at, chain_, 16);
    uint8_t* const data = buf + chunk_lead;
    return aes::encrypt_cbc(data, data, blocks, chain_, ks_) == 0;
}

bool cts_encryption::step(uint8_t* buf, size_t n, cts_output* out) {
    stepped_ = true;
    // A chunk is whole blocks: everything but the newest block goes out.
    return stop(buf, n, out);
}

bool cts_encryption::finish(uint8_t* buf, size_t n, cts_output* out) {
    if (!stepped_ && n < 16) return short_stream(buf, n, out);
    if (!encrypt_whole(buf, n / 16)) return false;
    if (n % 16 != 0) return steal(buf, n, out);
    *out = {buf + held_at, 16 + n};
    return true;
}

bool cts_encryption::stop(uint8_t* buf, size_t n, cts_output* out) {
    const size_t whole = n / 16;
    // Not even the held block has a successor: nothing goes out, and there is nothing to cipher.
    if (whole == 0) {
        *out = {buf + held_at, 0};
        return true;
    }
    if (!encrypt_whole(buf, whole)) return false;
    *out = {buf + held_at, 16 * whole};
    return true;
}

// The whole input: IV || (P ^ IV[0..n-1]), with the 16-byte window at offset n encrypted.
bool cts_encryption::short_stream(uint8_t* buf, size_t n, cts_output* out) {
    uint8_t* const iv = buf + held_at;
    xor_bytes(buf + chunk_lead, iv, n);
    if (aes::encrypt_block(iv + n, iv + n, ks_) != 0) return false;
    *out = {iv, n + 16};
    return true;
}

// C_n is the block just before the tail (the held one when this chunk has no whole block);
// C_s = E((P_t ^ C_n[0..r-1]) || C_n[r..15]) takes its place and the first r bytes of C_n go last.
bool cts_encryption::steal(uint8_t* buf, size_t n, cts_output* out) {
    const size_t whole = n / 16;
    const size_t r = n % 16;
    uint8_t* const cn = buf + chunk_lead + 16 * whole - 16;
    uint8_t* const tail = cn + 16;
    uint8_t x[16];
    for (size_t j = 0; j < 16; ++j) x[j] = j < r ? static_cast<uint8_t>(tail[j] ^ cn[j]) : cn[j];
    std::memcpy(tail, cn, r);
    const int rc = aes::encrypt_block(x, cn, ks_);
    platform::secure_wipe(x, sizeof x);
    if (rc != 0) return false;
    *out = {buf + held_at, 16 + n};
    return true;
}

// ---- Decryption: the held block waits in held_, cipher text, until its successor is in ----

cts_decryption::~cts_decryption() {
    platform::secure_wipe(chain_, sizeof chain_);
    platform::secure_wipe(held_, sizeof held_);
}

bool cts_decryption::finish_short(uint8_t* buf, size_t got, cts_output* out) {
    const size_t len = got - 16;
    if (aes::decrypt_block(buf + len, buf + len, ks_) != 0) return false;
    xor_bytes(buf, buf + 16, len);
    *out = {buf, len};
    return true;
}

void cts_decryption::start(const uint8_t* buf) {
    std::memcpy(chain_, buf, 16);
    std::memcpy(held_, buf + held_at, 16);
}

uint8_t* cts_decryption::hold_next(uint8_t* buf, size_t n) {
    std::memcpy(buf + held_at, held_, 16);
    std::memcpy(held_, buf + chunk_lead + n - 16, 16);
    return buf + held_at;
}

bool cts_decryption::step(uint8_t* buf, size_t n, cts_output* out) {
    // The held block and all but the newest of the chunk: n bytes from held_at.
    uint8_t* const from = hold_next(buf, n);
    if (aes::decrypt_cbc(from, from, n / 16, chain_, ks_) != 0) return false;
    *out = {from, n};
    return true;
}

void cts_decryption::step_later(uint8_t* buf, size_t n, cts_output* out, cbc_job* job) {
    uint8_t* const from = hold_next(buf, n);
    job->data = from;
    job->blocks = n / 16;
    std::memcpy(job->chain, chain_, 16);
    // The chain of the next chunk is the last block the job decrypts, still cipher text now.
    std::memcpy(chain_, from + n - 16, 16);
    *out = {from, n};
}

// The held block back in front, and `blocks` blocks from it decrypted.
bool cts_decryption::decrypt_from_held(uint8_t* buf, size_t blocks) {
    std::memcpy(buf + held_at, held_, 16);
    uint8_t* const from = buf + held_at;
    return aes::decrypt_cbc(from, from, blocks, chain_, ks_) == 0;
}

bool cts_decryption::finish(uint8_t* buf, size_t n, cts_output* out) {
    if (n % 16 != 0) return decrypt_from_held(buf, n / 16) && steal(buf, n, out);
    if (!decrypt_from_held(buf, n / 16 + 1)) return false;
    *out = {buf + held_at, 16 + n};
    return true;
}

bool cts_decryption::stop(uint8_t* buf, size_t n, cts_output* out) {
    if (!decrypt_from_held(buf, n / 16)) return false;
    *out = {buf + held_at, 16 * (n / 16)};
    return true;
}

// Every block before C_s is plain CBC, which leaves C_(n-1) in chain_. Then
// D(C_s) = (P_t ^ C_n[0..r-1]) || C_n[r..15], the tail holds C_n[0..r-1], and
// P_n = D(C_n) ^ C_(n-1).
bool cts_decryption::steal(uint8_t* buf, size_t n, cts_output* out) {
    const size_t r = n % 16;
    uint8_t* const cs = buf + held_at + 16 * (n / 16);
    uint8_t* const tail = cs + 16;
    uint8_t o[16];
    uint8_t cn[16];
    if (aes::decrypt_block(cs, o, ks_) != 0) return false;
    std::memcpy(cn, tail, r);
    std::memcpy(cn + r, o + r, 16 - r);
    xor_bytes(tail, o, r);
    const int rc = aes::decrypt_block(cn, cs, ks_);
    xor_bytes(cs, chain_, 16);
    platform::secure_wipe(o, sizeof o);
    if (rc != 0) return false;
    *out = {buf + held_at, 16 + n};
    return true;
}
