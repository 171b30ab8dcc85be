// SPDX-License-Identifier: MIT
// What an AES call leaves on the stack once it has returned: no round key of its schedule and no
// block of the plaintext, on every path; a schedule builder no round key it made. The call runs
// from a frame whose stack below has just been zeroed, and a frame at the same depth reads that
// stack back straight after.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "aes/aes.h"
#include "platform/fault_guard.h"
#include "tests/support/aes_path_util.h"
#include "tests/support/test_bytes.h"
#ifndef _WIN32
#include "tests/support/cut_mapping.h"
#endif

namespace {

// Several times what the deepest call uses in any build (under 2 KiB, sanitizers included), so
// a leftover further down than the code under test wipes is found too.
constexpr std::size_t probe_bytes = 16 * 1024;

// The area a probe works on, hidden from the optimiser so that it can neither drop the stores
// nor reason about the loads of memory it never saw written.
volatile std::uint8_t* opaque(volatile std::uint8_t* p) {
    __asm__("" : "+r"(p));
    return p;
}

[[gnu::noinline]] void clear_stack_below() {
    volatile std::uint8_t area[probe_bytes];
    volatile std::uint8_t* p = opaque(area);
    for (std::size_t i = 0; i < probe_bytes; ++i) p[i] = 0;
}

// Copies the stack below the caller's frame into `out`, as the calls before left it. Returns
// false when the area is not on this thread's stack right below the caller: a sanitizer that
// keeps locals on a heap-allocated stack of its own would make the copy say nothing.
[[gnu::noinline]] bool copy_stack_below(const void* caller_frame, std::uint8_t* out) {
    volatile std::uint8_t area[probe_bytes];
    const auto top = reinterpret_cast<std::uintptr_t>(caller_frame);
    const auto here = reinterpret_cast<std::uintptr_t>(area);
    if (here >= top || top - here > probe_bytes + 1024) return false;
    volatile std::uint8_t* p = opaque(area);
    for (std::size_t i = 0; i < probe_bytes; ++i) out[i] = p[i];
    return true;
}

enum class call {
    enc_schedule_build,
    dec_schedule_build,
    block_encrypt,
    block_decrypt,
    ecb_encrypt,
    ecb_decrypt,
    cbc_encrypt,
    cbc_decrypt
};

struct call_row {
    call c;
    const char* name;
    bool encrypts;
};

const call_row calls[] = {
    {call::enc_schedule_build, "expand_enc_key", true},
    {call::dec_schedule_build, "expand_dec_key", false},
    {call::block_encrypt, "encrypt_block", true},
    {call::block_decrypt, "decrypt_block", false},
    {call::ecb_encrypt, "encrypt_blocks", true},
    {call::ecb_decrypt, "decrypt_blocks", false},
    {call::cbc_encrypt, "encrypt_cbc", true},
    {call::cbc_decrypt, "decrypt_cbc", false},
};

struct run_input {
    const std::uint8_t* key;
    unsigned key_len;
    aes::enc_schedule* enc_built;  // what the schedule builders write
    aes::dec_schedule* dec_built;
    const std::uint8_t* in;
    std::uint8_t* out;
    std::size_t blocks;
    std::uint8_t* chain;
    const aes::enc_schedule* enc;
    const aes::dec_schedule* dec;
};

int run_call(call c, const run_input& r) {
    switch (c) {
        case call::enc_schedule_build:
            return aes::expand_enc_key(r.key, r.key_len, r.enc_built);
        case call::dec_schedule_build:
            return aes::expand_dec_key(r.key, r.key_len, r.dec_built);
        case call::block_encrypt:
            return aes::encrypt_block(r.in, r.out, r.enc);
        case call::block_decrypt:
            return aes::decrypt_block(r.in, r.out, r.dec);
        case call::ecb_encrypt:
            return aes::encrypt_blocks(r.in, r.out, r.blocks, r.enc);
        case call::ecb_decrypt:
            return aes::decrypt_blocks(r.in, r.out, r.blocks, r.dec);
        case call::cbc_encrypt:
            return aes::encrypt_cbc(r.in, r.out, r.blocks, r.chain, r.enc);
        case call::cbc_decrypt:
            return aes::decrypt_cbc(r.in, r.out, r.blocks, r.chain, r.dec);
    }
    return -99;
}

struct probed_run {
    int rc = -99;
    bool probed = false;
};

// Clear, call, copy, all three from this one frame, with nothing in between that could write
// over what the call left.
[[gnu::noinline]] probed_run run_between_probes(call c, const run_input& r,
                                                std::uint8_t* stack_copy) {
    probed_run result;
    clear_stack_below();
    result.rc = run_call(c, r);
    result.probed = copy_stack_below(__builtin_frame_address(0), stack_copy);
    return result;
}

// Where in `haystack` each 16-byte needle occurs, as "what@offset" lines.
std::string occurrences(const bytes& haystack, const std::vector<bytes>& needles,
                        const std::string& what) {
    std::string found;
    for (std::size_t n = 0; n < needles.size(); ++n) {
        for (auto at = haystack.begin();;) {
            at = std::search(at, haystack.end(), needles[n].begin(), needles[n].end());
            if (at == haystack.end()) break;
            found += what + " " + std::to_string(n) + " at " +
                     std::to_string(at - haystack.begin()) + "\n";
            ++at;
        }
    }
    return found;
}

std::vector<bytes> round_keys(const std::uint32_t* words, std::uint32_t last_rk_offset) {
    std::vector<bytes> keys;
    const auto* p = reinterpret_cast<const std::uint8_t*>(words);
    for (std::uint32_t off = 0; off <= (last_rk_offset & 0xFF); off += 16)
        keys.emplace_back(p + off, p + off + 16);
    return keys;
}

std::vector<bytes> split_blocks(const bytes& data) {
    std::vector<bytes> blocks;
    for (std::size_t i = 0; i + 16 <= data.size(); i += 16)
        blocks.emplace_back(data.begin() + i, data.begin() + i + 16);
    return blocks;
}

class AesStackLeftovers : public OnAesPath {};

// Found in review: the instruction paths' bulk modes left spilled round keys and blocks on the
// stack below the caller, where the next deep call or a core dump could find them.
TEST_P(AesStackLeftovers, NoRoundKeyOrPlaintextStaysBelowTheCaller) {
    std::mt19937 rng(4099u + static_cast<unsigned>(GetParam()));
    // Whole groups of every path's width and a remainder after them.
    const std::size_t blocks = 16 * 4 + 5;
    bytes stack_copy(probe_bytes);
    for (std::size_t key_len : {16u, 24u, 32u}) {
        const bytes key = random_bytes(rng, key_len);
        // On the heap, like the data, so nothing the test holds itself lies in the probed area.
        auto enc = std::make_unique<aes::enc_schedule>();
        auto dec = std::make_unique<aes::dec_schedule>();
        auto enc_built = std::make_unique<aes::enc_schedule>();
        auto dec_built = std::make_unique<aes::dec_schedule>();
        ASSERT_EQ(aes::expand_enc_key(key.data(), static_cast<unsigned>(key_len), enc.get()), 0);
        ASSERT_EQ(aes::expand_dec_key(key.data(), static_cast<unsigned>(key_len), dec.get()), 0);
        for (const call_row& row : calls) {
            SCOPED_TRACE(testing::Message() << row.name << ", key " << key_len);
            const bytes in = random_bytes(rng, 16 * blocks);
            bytes out(in.size());
            bytes chain = random_bytes(rng, 16);
            const run_input r{key.data(),      static_cast<unsigned>(key_len),
                              enc_built.get(), dec_built.get(),
                              in.data(),       out.data(),
                              blocks,          chain.data(),
                              enc.get(),       dec.get()};
            const probed_run run = run_between_probes(row.c, r, stack_copy.data());
            ASSERT_EQ(run.rc, 0);
            if (!run.probed) GTEST_SKIP() << "locals do not live on the thread's own stack here";

            const std::vector<bytes> keys = row.encrypts
                                                ? round_keys(enc->round_keys, enc->last_rk_offset)
                                                : round_keys(dec->round_keys, dec->last_rk_offset);
            const bool lone = row.c == call::block_encrypt || row.c == call::block_decrypt;
            const bool builds =
                row.c == call::enc_schedule_build || row.c == call::dec_schedule_build;
            bytes plain = row.encrypts ? in : out;
            if (lone) plain.resize(16);
            if (builds) plain.clear();
            EXPECT_EQ(occurrences(stack_copy, keys, "round key") +
                          occurrences(stack_copy, split_blocks(plain), "plaintext block"),
                      "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, AesStackLeftovers, ::testing::ValuesIn(available_aes_paths()),
                         aes_path_param_name);

#ifndef _WIN32
struct faulting_call {
    std::uint8_t* data;
    std::size_t blocks;
    const aes::enc_schedule* enc;
    const aes::dec_schedule* dec;
    bool encrypt;
};

void transform_in_place(void* arg) {
    const auto& c = *static_cast<const faulting_call*>(arg);
    if (c.encrypt) {
        (void)aes::encrypt_blocks(c.data, c.data, c.blocks, c.enc);
    } else {
        (void)aes::decrypt_blocks(c.data, c.data, c.blocks, c.dec);
    }
}

[[gnu::noinline]] bool fault_between_probes(faulting_call& c, std::uint8_t* stack_copy,
                                            bool& probed) {
    clear_stack_below();
    const bool returned = varnix_ostrel::platform::run_guarded(transform_in_place, &c);
    probed = copy_stack_below(__builtin_frame_address(0), stack_copy);
    return returned;
}

class AesStackAfterFault : public OnAesPath {};

// A call cut short by a fault on a mapped page (the file shrank under it) returns nowhere: the
// fault guard lands back in its caller. Neither the call's copies of the round keys nor the
// registers the system saved for the fault stay on the stack.
TEST_P(AesStackAfterFault, NoRoundKeyStaysBelowTheGuardedCall) {
    const cut_mapping file(2, 1);
    if (file.base == nullptr) GTEST_SKIP() << "no file to map";
    std::mt19937 rng(7001u + static_cast<unsigned>(GetParam()));
    bytes stack_copy(probe_bytes);
    for (const bool encrypt : {true, false}) {
        const bytes key = random_bytes(rng, 32);
        auto enc = std::make_unique<aes::enc_schedule>();
        auto dec = std::make_unique<aes::dec_schedule>();
        ASSERT_EQ(aes::expand_enc_key(key.data(), 32, enc.get()), 0);
        ASSERT_EQ(aes::expand_dec_key(key.data(), 32, dec.get()), 0);
        // Nine blocks before the page ends, the rest past it.
        faulting_call c{file.base + file.page - 9 * 16, 64, enc.get(), dec.get(), encrypt};
        bool probed = false;
        EXPECT_FALSE(fault_between_probes(c, stack_copy.data(), probed)) << "no fault came";
        if (!probed) GTEST_SKIP() << "locals do not live on the thread's own stack here";
        const std::vector<bytes> keys = encrypt ? round_keys(enc->round_keys, enc->last_rk_offset)
                                                : round_keys(dec->round_keys, dec->last_rk_offset);
        EXPECT_EQ(occurrences(stack_copy, keys, "round key"), "") << (encrypt ? "enc" : "dec");
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, AesStackAfterFault, ::testing::ValuesIn(available_aes_paths()),
                         aes_path_param_name);
#endif

}  // namespace
