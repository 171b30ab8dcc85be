// SPDX-License-Identifier: MIT
// The step machines of the varnix stream on their own, against libcrypto's CBC: steps of any
// whole-block size in any order of sizes give the one stream, and decryption jobs give the same
// plaintext whenever and in whatever order they run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "aes/aes.h"
#include "tests/support/crypto_oracle.h"
#include "tests/support/test_bytes.h"
#include "varnix/cbc_cts.h"

namespace {

// The stream from libcrypto alone. With a tail, CBC over the plaintext padded with zeros ends in
// C_n then C_s = E(pad(P_t) ^ C_n); the stream swaps them and keeps r bytes of C_n.
bytes reference_stream(const bytes& key, const bytes& iv, const bytes& plain) {
    const std::size_t len = plain.size();
    if (len < 16) {
        bytes window(iv.begin() + static_cast<std::ptrdiff_t>(len), iv.end());
        for (std::size_t j = 0; j < len; ++j) window.push_back(plain[j] ^ iv[j]);
        bytes out(iv.begin(), iv.begin() + static_cast<std::ptrdiff_t>(len));
        const bytes sealed = oracle_aes(false, true, key, iv, window);
        out.insert(out.end(), sealed.begin(), sealed.end());
        return out;
    }
    bytes padded = plain;
    padded.resize((len + 15) / 16 * 16, 0);
    bytes c = oracle_aes(true, true, key, iv, padded);
    const std::size_t r = len % 16;
    if (r != 0) {
        const auto cn = c.end() - 32;
        std::rotate(cn, cn + 16, c.end());
        c.resize(len);
    }
    c.insert(c.begin(), iv.begin(), iv.end());
    return c;
}

// One chunk buffer a step, as the sinks give them: the buffers stay apart, so a step that relied
// on the one before sharing its buffer would show.
struct chunk_buffer {
    std::vector<std::uint8_t> bytes_;
    explicit chunk_buffer(std::size_t n) : bytes_(chunk_lead + n, 0xA5) {}
    std::uint8_t* buf() { return bytes_.data(); }
    std::uint8_t* data() { return bytes_.data() + chunk_lead; }
};

// Step sizes in blocks, taken in turn while more than one step's worth of input is left.
using step_pattern = std::vector<std::size_t>;

bytes encrypt_in_steps(const aes::enc_schedule& ks, const bytes& iv, const bytes& plain,
                       const step_pattern& pattern) {
    cts_encryption machine(&ks);
    std::vector<chunk_buffer> buffers;
    bytes out;
    std::size_t at = 0;
    for (std::size_t turn = 0;; ++turn) {
        const std::size_t n = 16 * pattern[turn % pattern.size()];
        buffers.emplace_back(n);
        chunk_buffer& b = buffers.back();
        if (turn == 0) {
            std::memcpy(b.buf() + held_at, iv.data(), 16);
            machine.start(b.buf());
        }
        cts_output o;
        // A whole step goes through `step`, as more may follow; what is short of one ends the
        // stream.
        const bool last = plain.size() - at < n;
        const std::size_t take = last ? plain.size() - at : n;
        std::copy(plain.begin() + static_cast<std::ptrdiff_t>(at),
                  plain.begin() + static_cast<std::ptrdiff_t>(at + take), b.data());
        at += take;
        EXPECT_TRUE(last ? machine.finish(b.buf(), take, &o) : machine.step(b.buf(), n, &o));
        out.insert(out.end(), o.from, o.from + o.len);
        if (last) return out;
    }
}

// Every `defer_every`-th step (0: none) leaves its decryption to a job; the jobs run only at the
// end, the newest first, before the outputs are put together.
bytes decrypt_in_steps(const aes::dec_schedule& ks, const bytes& stream,
                       const step_pattern& pattern, std::size_t defer_every) {
    cts_decryption machine(&ks);
    std::vector<chunk_buffer> buffers;
    std::vector<cts_output> outs;
    std::vector<cbc_job> jobs;
    if (stream.size() < chunk_lead) {
        buffers.emplace_back(0);
        std::copy(stream.begin(), stream.end(), buffers.back().buf());
        cts_output o;
        EXPECT_TRUE(machine.finish_short(buffers.back().buf(), stream.size(), &o));
        return bytes(o.from, o.from + o.len);
    }
    std::size_t at = chunk_lead;
    for (std::size_t turn = 0;; ++turn) {
        const std::size_t n = 16 * pattern[turn % pattern.size()];
        buffers.emplace_back(n);
        chunk_buffer& b = buffers.back();
        if (turn == 0) {
            std::copy(stream.begin(), stream.begin() + chunk_lead, b.buf());
            machine.start(b.buf());
        }
        const bool last = stream.size() - at < n;
        const std::size_t take = last ? stream.size() - at : n;
        std::copy(stream.begin() + static_cast<std::ptrdiff_t>(at),
                  stream.begin() + static_cast<std::ptrdiff_t>(at + take), b.data());
        at += take;
        cts_output o;
        if (last) {
            EXPECT_TRUE(machine.finish(b.buf(), take, &o));
        } else if (defer_every != 0 && turn % defer_every == 0) {
            cbc_job job;
            machine.step_later(b.buf(), n, &o, &job);
            jobs.push_back(job);
        } else {
            EXPECT_TRUE(machine.step(b.buf(), n, &o));
        }
        outs.push_back(o);
        if (last) break;
    }
    std::reverse(jobs.begin(), jobs.end());
    for (cbc_job& job : jobs) EXPECT_TRUE(run_job(job, &ks));
    bytes out;
    for (const cts_output& o : outs) out.insert(out.end(), o.from, o.from + o.len);
    return out;
}

// clang-format off
const step_pattern patterns[] = {
    {2}, {1}, {3}, {1, 4}, {5, 1, 2}, {8, 2, 1, 1},
};
// clang-format on

std::string describe(std::size_t len, const step_pattern& p, std::size_t defer) {
    std::string s = "length " + std::to_string(len) + " steps";
    for (const std::size_t blocks : p) s += " " + std::to_string(blocks);
    return s + " deferring every " + std::to_string(defer);
}

TEST(CtsStepMachine, AnyStepSizesGiveTheReferenceStreamAndBack) {
    std::vector<std::string> wrong;
    for (const std::size_t key_len : {16u, 32u}) {
        const bytes key = random_bytes(key_len, static_cast<std::uint32_t>(key_len));
        aes::enc_schedule enc{};
        aes::dec_schedule dec{};
        ASSERT_EQ(aes::expand_enc_key(key.data(), static_cast<unsigned>(key_len), &enc), 0);
        ASSERT_EQ(aes::expand_dec_key(key.data(), static_cast<unsigned>(key_len), &dec), 0);
        for (std::size_t len = 0; len <= 200; ++len) {
            const bytes plain = random_bytes(len, static_cast<std::uint32_t>(len + 1));
            const bytes iv = random_bytes(16, static_cast<std::uint32_t>(len + 1000));
            const bytes expected = reference_stream(key, iv, plain);
            for (const step_pattern& p : patterns) {
                if (encrypt_in_steps(enc, iv, plain, p) != expected)
                    wrong.push_back("encrypt " + describe(len, p, 0));
                for (const std::size_t defer : {0u, 1u, 2u}) {
                    if (decrypt_in_steps(dec, expected, p, defer) != plain)
                        wrong.push_back("decrypt " + describe(len, p, defer));
                }
            }
        }
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " cases, the first: " << wrong.front();
}

}  // namespace
