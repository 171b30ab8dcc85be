// SPDX-License-Identifier: MIT
// The bulk modes (ECB both ways, CBC chains both ways) on every path against libcrypto, over
// random keys, block counts around the interleaving widths and odd alignments; the round-tag rule
// for them; that they write whole blocks in order; and how a process picks its path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "aes/aes.h"
#include "aes/aes_impl.h"
#include "aes/block_store.h"
#include "platform/fault_guard.h"
#include "tests/support/aes_path_util.h"
#include "tests/support/crypto_oracle.h"
#ifndef _WIN32
#include "tests/support/cut_mapping.h"
#endif
#include "tests/support/test_bytes.h"

namespace {

enum class mode { ecb_encrypt, ecb_decrypt, cbc_encrypt, cbc_decrypt };

const char* mode_name(mode m) {
    switch (m) {
        case mode::ecb_encrypt:
            return "ECB encrypt";
        case mode::ecb_decrypt:
            return "ECB decrypt";
        case mode::cbc_encrypt:
            return "CBC encrypt";
        case mode::cbc_decrypt:
            return "CBC decrypt";
    }
    return "?";
}

struct schedules {
    aes::enc_schedule enc{};
    aes::dec_schedule dec{};
};

schedules schedules_for(const bytes& key) {
    schedules s;
    EXPECT_EQ(aes::expand_enc_key(key.data(), static_cast<unsigned>(key.size()), &s.enc), 0);
    EXPECT_EQ(aes::expand_dec_key(key.data(), static_cast<unsigned>(key.size()), &s.dec), 0);
    return s;
}

int run_mode(mode m, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
             std::uint8_t chain[16], const schedules& s) {
    switch (m) {
        case mode::ecb_encrypt:
            return aes::encrypt_blocks(in, out, blocks, &s.enc);
        case mode::ecb_decrypt:
            return aes::decrypt_blocks(in, out, blocks, &s.dec);
        case mode::cbc_encrypt:
            return aes::encrypt_cbc(in, out, blocks, chain, &s.enc);
        case mode::cbc_decrypt:
            return aes::decrypt_cbc(in, out, blocks, chain, &s.dec);
    }
    return -99;
}

bytes expected_output(mode m, const bytes& key, const bytes& iv, const bytes& in) {
    const bool cbc = m == mode::cbc_encrypt || m == mode::cbc_decrypt;
    const bool encrypt = m == mode::ecb_encrypt || m == mode::cbc_encrypt;
    return oracle_aes(cbc, encrypt, key, iv, in);
}

// The chaining value after a run: the last ciphertext block, or the IV when there were none.
bytes expected_chain(mode m, const bytes& iv, const bytes& in, const bytes& out) {
    if (in.empty()) return iv;
    const bytes& cipher = m == mode::cbc_encrypt ? out : in;
    return bytes(cipher.end() - 16, cipher.end());
}

// The data at chosen offsets inside a guarded buffer, so a stray write before or after shows,
// and so unaligned loads and stores are exercised; in place shares one area.
struct placed_run {
    int rc;
    bytes out;
    bytes chain;
    bool guards_intact;
};

constexpr std::uint8_t guard_byte = 0xC5;

placed_run run_placed(mode m, const bytes& in, const bytes& iv, const schedules& s,
                      std::size_t in_offset, std::size_t out_offset, bool in_place) {
    const std::size_t guard = 48;
    bytes area(2 * in.size() + 3 * guard + 32, guard_byte);
    std::uint8_t* src = area.data() + guard + in_offset;
    std::uint8_t* dst = in_place ? src : area.data() + 2 * guard + in.size() + 16 + out_offset;
    if (!in.empty()) std::memcpy(src, in.data(), in.size());
    std::uint8_t chain[16];
    std::memcpy(chain, iv.data(), 16);
    placed_run r;
    r.rc = run_mode(m, src, dst, in.size() / 16, chain, s);
    r.out.assign(dst, dst + in.size());
    r.chain.assign(chain, chain + 16);
    // Everything outside the input's and the output's bytes is still the guard.
    r.guards_intact = true;
    for (std::size_t i = 0; i < area.size(); ++i) {
        const std::uint8_t* p = area.data() + i;
        const bool in_src = p >= src && p < src + in.size();
        const bool in_dst = p >= dst && p < dst + in.size();
        if (!in_src && !in_dst && *p != guard_byte) r.guards_intact = false;
    }
    return r;
}

// Counts around the widths the paths work in (2 portable, 8 for AES-NI, 16 for VAES): every count
// from 0 to 9, so each remainder of a group up to eight wide is met, then every group boundary
// further up, plus a run long enough for several groups.
const std::size_t block_counts[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  15, 16,
                                    17, 23, 24, 31, 32, 33, 47, 48, 63, 64, 129};

class AesBulk : public OnAesPath {};

TEST_P(AesBulk, MatchesLibcryptoAtEveryCountAndAlignment) {
    std::mt19937 rng(20240611u + static_cast<unsigned>(GetParam()));
    for (std::size_t key_len : {16u, 24u, 32u}) {
        for (std::size_t blocks : block_counts) {
            const bytes key = random_bytes(rng, key_len);
            const bytes iv = random_bytes(rng, 16);
            const bytes in = random_bytes(rng, 16 * blocks);
            const schedules s = schedules_for(key);
            // The input never on a 16-byte boundary, in place too; the chains of
            // ChainCarriesAcrossCalls run on aligned buffers.
            const std::size_t in_offset = 1 + rng() % 15;
            const std::size_t out_offset = rng() % 16;
            for (mode m :
                 {mode::ecb_encrypt, mode::ecb_decrypt, mode::cbc_encrypt, mode::cbc_decrypt}) {
                const bytes want = expected_output(m, key, iv, in);
                for (bool in_place : {false, true}) {
                    SCOPED_TRACE(testing::Message()
                                 << mode_name(m) << ", key " << key_len << ", " << blocks
                                 << " blocks, offsets " << in_offset << "/" << out_offset
                                 << (in_place ? ", in place" : ", separate"));
                    const placed_run r = run_placed(m, in, iv, s, in_offset, out_offset, in_place);
                    ASSERT_EQ(r.rc, 0);
                    ASSERT_EQ(r.out, want);
                    EXPECT_TRUE(r.guards_intact);
                    if (m == mode::cbc_encrypt || m == mode::cbc_decrypt) {
                        EXPECT_EQ(r.chain, expected_chain(m, iv, in, want));
                    }
                }
            }
        }
    }
}

// A chain cut into calls of random lengths gives the bytes of one call: the chaining value that
// comes back is exactly what the next call needs.
TEST_P(AesBulk, ChainCarriesAcrossCalls) {
    std::mt19937 rng(77u + static_cast<unsigned>(GetParam()));
    for (int trial = 0; trial < 20; ++trial) {
        const bytes key = random_bytes(rng, 16 + 8 * (rng() % 3));
        const bytes iv = random_bytes(rng, 16);
        const bytes plain = random_bytes(rng, 16 * (1 + rng() % 100));
        const schedules s = schedules_for(key);
        const std::size_t total = plain.size() / 16;
        SCOPED_TRACE(testing::Message() << "trial " << trial << ", " << total << " blocks");

        bytes data = plain;
        std::uint8_t chain[16];
        std::memcpy(chain, iv.data(), 16);
        for (std::size_t done = 0; done < total;) {
            const std::size_t n = std::min<std::size_t>(total - done, rng() % 20);
            ASSERT_EQ(aes::encrypt_cbc(data.data() + 16 * done, data.data() + 16 * done, n, chain,
                                       &s.enc),
                      0);
            done += n;
        }
        ASSERT_EQ(data, oracle_aes(true, true, key, iv, plain));

        std::memcpy(chain, iv.data(), 16);
        for (std::size_t done = 0; done < total;) {
            const std::size_t n = std::min<std::size_t>(total - done, rng() % 20);
            ASSERT_EQ(aes::decrypt_cbc(data.data() + 16 * done, data.data() + 16 * done, n, chain,
                                       &s.dec),
                      0);
            done += n;
        }
        ASSERT_EQ(data, plain);
    }
}

// The SSSE3 form of the vector-permute path, which a processor with AVX2 never takes, against
// libcrypto: the lone block and every bulk mode, at the counts around its groups of four.
TEST(AesVectorPermuteSsse3, MatchesLibcrypto) {
    const aes::detail::aes_impl* impl = aes::detail::vector_permute_ssse3_impl();
    if (impl == nullptr) GTEST_SKIP() << "no SSSE3 form of the vector-permute path on this build";
    // Its key schedules are the constant-time ones.
    const ScopedAesPath on(aes::aes_path::vector_permute);
    std::mt19937 rng(1357u);
    for (std::size_t key_len : {16u, 24u, 32u}) {
        for (std::size_t blocks : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 17u}) {
            const bytes key = random_bytes(rng, key_len);
            const bytes iv = random_bytes(rng, 16);
            const bytes in = random_bytes(rng, 16 * blocks);
            const schedules s = schedules_for(key);
            const int nr = static_cast<int>(s.enc.last_rk_offset / 16);
            for (mode m :
                 {mode::ecb_encrypt, mode::ecb_decrypt, mode::cbc_encrypt, mode::cbc_decrypt}) {
                SCOPED_TRACE(testing::Message()
                             << mode_name(m) << ", key " << key_len << ", " << blocks << " blocks");
                bytes out(in.size());
                std::uint8_t chain[16];
                std::memcpy(chain, iv.data(), 16);
                switch (m) {
                    case mode::ecb_encrypt:
                        impl->encrypt_blocks(in.data(), out.data(), blocks, s.enc.round_keys, nr);
                        break;
                    case mode::ecb_decrypt:
                        impl->decrypt_blocks(in.data(), out.data(), blocks, s.dec.round_keys, nr);
                        break;
                    case mode::cbc_encrypt:
                        impl->encrypt_cbc(in.data(), out.data(), blocks, chain, s.enc.round_keys,
                                          nr);
                        break;
                    case mode::cbc_decrypt:
                        impl->decrypt_cbc(in.data(), out.data(), blocks, chain, s.dec.round_keys,
                                          nr);
                        break;
                }
                const bytes want = expected_output(m, key, iv, in);
                EXPECT_EQ(out, want);
                if (m == mode::cbc_encrypt || m == mode::cbc_decrypt) {
                    EXPECT_EQ(bytes(chain, chain + 16), expected_chain(m, iv, in, want));
                }
            }
            const bytes block(in.begin(), in.begin() + 16);
            bytes one(16);
            impl->encrypt_block(block.data(), one.data(), s.enc.round_keys, nr);
            EXPECT_EQ(one, expected_output(mode::ecb_encrypt, key, iv, block));
            impl->decrypt_block(block.data(), one.data(), s.dec.round_keys, nr);
            EXPECT_EQ(one, expected_output(mode::ecb_decrypt, key, iv, block));
        }
    }
}

// The bulk modes answer a bad tag like the block functions: -1, and neither the output nor the
// chaining value is touched, whatever the count.
TEST_P(AesBulk, BadRoundTagWritesNothing) {
    std::mt19937 rng(5);
    schedules s = schedules_for(random_bytes(rng, 32));
    for (std::uint32_t tag : {0u, 16u, 176u, 255u}) {
        s.enc.last_rk_offset = tag;
        s.dec.last_rk_offset = tag;
        for (std::size_t blocks : {0u, 1u, 8u, 17u}) {
            for (mode m :
                 {mode::ecb_encrypt, mode::ecb_decrypt, mode::cbc_encrypt, mode::cbc_decrypt}) {
                SCOPED_TRACE(testing::Message()
                             << mode_name(m) << ", tag " << tag << ", " << blocks << " blocks");
                const bytes in = random_bytes(rng, 16 * blocks);
                bytes out(16 * blocks, 0x5A);
                std::uint8_t chain[16];
                std::memset(chain, 0x3C, sizeof chain);
                EXPECT_EQ(run_mode(m, in.data(), out.data(), blocks, chain, s), -1);
                EXPECT_EQ(out, bytes(16 * blocks, 0x5A));
                EXPECT_EQ(bytes(chain, chain + 16), bytes(16, 0x3C));
            }
        }
    }
}

#ifndef _WIN32
struct bulk_call {
    mode m;
    const std::uint8_t* in;
    std::uint8_t* out;
    std::size_t blocks;
    std::uint8_t* chain;
    const schedules* s;
};

void run_bulk_call(void* arg) {
    const auto* c = static_cast<const bulk_call*>(arg);
    (void)run_mode(c->m, c->in, c->out, c->blocks, c->chain, *c->s);
}

// ostrel's recovery reads each sector of a run killed at any instruction as its first k blocks
// new and the rest old, so every block must go out whole, in ascending order. A call stopped at
// its first store past the end of a mapping must then have written the whole blocks before that
// end (all but the last when a store of two blocks, on the 256-bit paths, crosses it) and nothing
// else. Caught: a group copied out by one merged copy (its first and last 8 bytes, then the
// middle), and the stores of a group issued out of order.
TEST_P(AesBulk, StoppedAtAnEndItHasWrittenEveryBlockBeforeIt) {
    std::mt19937 rng(4242u + static_cast<unsigned>(GetParam()));
    const bytes key = random_bytes(rng, 32);
    const bytes iv = random_bytes(rng, 16);
    const schedules s = schedules_for(key);
    // Ends at every place in a group of 2, 8 or 16 blocks, and past the first group.
    for (std::size_t before : {1u, 2u, 3u, 5u, 7u, 8u, 9u, 12u, 15u, 17u, 31u}) {
        const std::size_t blocks = before + 17;
        const bytes in = random_bytes(rng, 16 * blocks);
        for (mode m :
             {mode::ecb_encrypt, mode::ecb_decrypt, mode::cbc_encrypt, mode::cbc_decrypt}) {
            SCOPED_TRACE(testing::Message() << mode_name(m) << ", " << before << " blocks before "
                                            << "the end of " << blocks);
            cut_mapping map(2, 1);
            ASSERT_NE(map.base, nullptr);
            std::memset(map.base, guard_byte, map.page);
            std::uint8_t* out = map.base + map.page - 16 * before;
            std::uint8_t chain[16];
            std::memcpy(chain, iv.data(), 16);
            bulk_call call{m, in.data(), out, blocks, chain, &s};
            ASSERT_FALSE(platform::run_guarded(run_bulk_call, &call));
            const bytes want = expected_output(m, key, iv, in);
            std::size_t done = 0;
            while (done < before && std::memcmp(out + 16 * done, want.data() + 16 * done, 16) == 0)
                ++done;
            // Stores of two blocks start at an even block of the call: only an odd count of
            // blocks before the end can leave one of them across it.
            EXPECT_GE(done + before % 2, before);
            EXPECT_EQ(bytes(out + 16 * done, out + 16 * before),
                      bytes(16 * (before - done), guard_byte));
            EXPECT_EQ(bytes(map.base, out),
                      bytes(static_cast<std::size_t>(out - map.base), guard_byte));
        }
    }
}
#endif

INSTANTIATE_TEST_SUITE_P(Paths, AesBulk, ::testing::ValuesIn(available_aes_paths()),
                         aes_path_param_name);

// ---- Choosing the path ----

TEST(AesPathChoice, EnvironmentAndProcessorDecide) {
    using aes::detail::aes_path_rejection;
    constexpr auto none = aes_path_rejection::none;
    constexpr auto unknown = aes_path_rejection::unknown;
    constexpr auto unavailable = aes_path_rejection::unavailable;
    constexpr auto bits = aes::aes_path::bitsliced;
    constexpr auto vperm = aes::aes_path::vector_permute;
    constexpr auto table = aes::aes_path::portable;
    struct row {
        const char* aes_path_env;
        const char* aes_portable;
        bool has_aesni, has_vaes, has_armv8, has_vperm;
        aes::aes_path want;
        aes_path_rejection rejected;
    };
    // clang-format off
    const row rows[] = {
        // Neither variable: the fastest instructions, else constant time, never the tables.
        {nullptr,         nullptr, true,  true,  false, true,  aes::aes_path::vaes,  none},
        {nullptr,         nullptr, true,  false, false, true,  aes::aes_path::aesni, none},
        {nullptr,         nullptr, false, false, false, true,  vperm,           none},
        {nullptr,         nullptr, false, false, false, false, bits,            none},
        {nullptr,         nullptr, false, false, true,  true,  aes::aes_path::armv8, none},
        // AES_PORTABLE alone: anything but "" or "0" means the tables.
        {nullptr,         "1",     true,  true,  false, true,  table,           none},
        {nullptr,         "yes",   false, false, false, false, table,           none},
        {nullptr,         "0",     true,  true,  false, true,  aes::aes_path::vaes,  none},
        {nullptr,         "",      false, false, false, true,  vperm,           none},
        {nullptr,         "1",     false, false, true,  true,  table,           none},
        // AES_PATH names the kind; a set one wins over AES_PORTABLE.
        {"hardware",      nullptr, true,  true,  false, true,  aes::aes_path::vaes,  none},
        {"hardware",      "1",     true,  false, false, false, aes::aes_path::aesni, none},
        {"hardware",      nullptr, false, false, true,  true,  aes::aes_path::armv8, none},
        {"constant-time", nullptr, true,  true,  false, true,  vperm,           none},
        {"constant-time", "1",     false, false, true,  true,  vperm,           none},
        {"constant-time", nullptr, true,  false, false, false, bits,            none},
        {"table",         nullptr, true,  true,  false, true,  table,           none},
        {"table",         "0",     false, false, false, false, table,           none},
        {"",              "1",     true,  false, false, true,  table,           none},
        {"",              nullptr, false, false, false, false, bits,            none},
        // Unavailable or unknown: reported, and the automatic choice, AES_PORTABLE or not.
        {"hardware",      nullptr, false, false, false, true,  vperm,           unavailable},
        {"hardware",      "1",     false, false, false, false, bits,            unavailable},
        {"fast",          nullptr, true,  false, false, true,  aes::aes_path::aesni, unknown},
        {"Table",         "1",     false, false, false, false, bits,            unknown},
        {"constant_time", nullptr, false, false, true,  true,  aes::aes_path::armv8, unknown},
        {"portable",      nullptr, true,  true,  false, true,  aes::aes_path::vaes,  unknown},
        {"table ",        nullptr, false, false, false, true,  vperm,           unknown},
    };
    // clang-format on
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message()
                     << "AES_PATH=" << (r.aes_path_env ? r.aes_path_env : "(unset)")
                     << " AES_PORTABLE=" << (r.aes_portable ? r.aes_portable : "(unset)") << " "
                     << r.has_aesni << r.has_vaes << r.has_armv8 << r.has_vperm);
        const aes::detail::aes_path_choice got = aes::detail::choose_aes_path(
            r.aes_path_env, r.aes_portable, r.has_aesni, r.has_vaes, r.has_armv8, r.has_vperm);
        EXPECT_EQ(got.path, r.want) << aes_path_name(got.path);
        EXPECT_EQ(got.rejected, r.rejected);
    }
}

// varnix shares decryption out over worker threads on the software paths, the constant-time
// ones included, and keeps it on one thread with the instructions.
TEST(AesPathChoice, SoftwarePathsShareDecryption) {
    const struct {
        aes::aes_path path;
        bool shares;
    } rows[] = {
        {aes::aes_path::portable, true},       {aes::aes_path::bitsliced, true},
        {aes::aes_path::vector_permute, true}, {aes::aes_path::aesni, false},
        {aes::aes_path::vaes, false},          {aes::aes_path::armv8, false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(aes::aes_path_shares_decryption(r.path), r.shares) << aes_path_name(r.path);
}

TEST(AesPathChoice, SelectingAnUnavailablePathKeepsTheOneInUse) {
    for (aes::aes_path p : all_aes_paths) {
        SCOPED_TRACE(aes_path_name(p));
        const aes::aes_path before = aes::active_aes_path();
        if (aes::is_aes_path_available(p)) {
            EXPECT_EQ(aes::select_aes_path(p), 0);
            EXPECT_EQ(aes::active_aes_path(), p);
            EXPECT_EQ(aes::select_aes_path(before), 0);
        } else {
            EXPECT_EQ(aes::select_aes_path(p), -1);
            EXPECT_EQ(aes::active_aes_path(), before);
        }
    }
    EXPECT_TRUE(aes::is_aes_path_available(aes::aes_path::portable));
}

// Both x86 builds, 64-bit and 32-bit, carry the AES-NI path: wherever the processor has the
// instructions (as the compiler's own CPUID reading says), the path is there to choose. VAES is
// built for 64-bit code only.
#if defined(__x86_64__) || defined(__i386__)
TEST(AesPathChoice, InstructionPathsFollowTheProcessor) {
    __builtin_cpu_init();
    EXPECT_EQ(aes::is_aes_path_available(aes::aes_path::aesni), __builtin_cpu_supports("aes") != 0);
#if defined(__x86_64__)
    if (!__builtin_cpu_supports("vaes")) {
        EXPECT_FALSE(aes::is_aes_path_available(aes::aes_path::vaes));
    }
#else
    EXPECT_FALSE(aes::is_aes_path_available(aes::aes_path::vaes));
#endif
}
#endif

// The software paths write a block as one 16-byte store wherever the processor has one: always in
// 64-bit code, and in the 32-bit x86 build where the processor has SSE2 (as the compiler's own
// CPUID reading says); only a 32-bit processor without it gets four 4-byte stores.
TEST(AesBlockStore, OneVectorStoreWhereTheProcessorHasOne) {
#if defined(__i386__)
    __builtin_cpu_init();
    const bool has_vector_store = __builtin_cpu_supports("sse2") != 0;
#elif defined(__x86_64__) || defined(__aarch64__)
    const bool has_vector_store = true;
#else
    const bool has_vector_store = false;
#endif
    EXPECT_EQ(aes::detail::block_store_in_use(), has_vector_store
                                                     ? aes::detail::block_store_kind::vector
                                                     : aes::detail::block_store_kind::words);
}

// The path a process starts on, and what it says about the environment. ctest runs this as it
// is and again under each row of a table of AES_PATH and AES_PORTABLE values.
TEST(AesFirstChoice, FollowsTheEnvironmentAndTheProcessor) {
    const char* wanted = std::getenv("AES_PATH");
    const char* portable = std::getenv("AES_PORTABLE");
    const std::string expect_name =
        std::getenv("EXPECT_AES_PATH") ? std::getenv("EXPECT_AES_PATH") : "";
    aes::aes_path constant_time = aes::aes_path::bitsliced;
    if (aes::is_aes_path_available(aes::aes_path::vector_permute))
        constant_time = aes::aes_path::vector_permute;
    aes::aes_path fastest = constant_time;
    if (aes::is_aes_path_available(aes::aes_path::aesni)) fastest = aes::aes_path::aesni;
    if (aes::is_aes_path_available(aes::aes_path::vaes)) fastest = aes::aes_path::vaes;
    if (aes::is_aes_path_available(aes::aes_path::armv8)) fastest = aes::aes_path::armv8;
    aes::aes_path want = fastest;
    if (expect_name == "table") want = aes::aes_path::portable;
    if (expect_name == "constant-time") want = constant_time;
    testing::internal::CaptureStderr();
    const aes::aes_path got = aes::active_aes_path();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, want) << "AES_PATH=" << (wanted ? wanted : "(unset)")
                         << " AES_PORTABLE=" << (portable ? portable : "(unset)") << ": "
                         << aes_path_name(got);
    // One line naming the value and the path taken instead, or nothing. A request for hardware
    // is refused only where there is none.
    const std::string complaint =
        std::getenv("EXPECT_AES_PATH_COMPLAINT") ? std::getenv("EXPECT_AES_PATH_COMPLAINT") : "";
    std::string reason;
    if (complaint == "unknown") reason = "is not hardware, constant-time or table";
    if (complaint == "hardware" && fastest == constant_time)
        reason = "is not available on this processor";
    if (reason.empty()) {
        EXPECT_EQ(said, "");
    } else {
        EXPECT_EQ(said, std::string("AES_PATH=") + (wanted ? wanted : "") + " " + reason +
                            "; using " + (want == constant_time ? "constant-time" : "hardware") +
                            "\n");
    }
}

}  // namespace
