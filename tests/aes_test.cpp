// SPDX-License-Identifier: MIT
// AES block cipher: FIPS-197 known answers, schedule layout, dispatcher and round-tag rules, and a
// differential check against libcrypto's AES; the block functions on every implementation path.
#include "aes/aes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "aes/aes_tables.h"
#include "tests/support/aes_path_util.h"
#include "tests/support/case_names.h"
#include "tests/support/crypto_oracle.h"
#include "tests/support/test_bytes.h"

namespace {

// Writes the first `words` round-key words least significant byte first, whatever the host's byte
// order, so a word holding 0x16157E2B comes out as 2b 7e 15 16, the order used in the FIPS hex
// strings. There is no bound check, so `words` must not exceed the length of round_keys, which the
// tests here take as 60.
template <typename Schedule>
bytes schedule_bytes(const Schedule& ks, std::size_t words) {
    bytes out;
    for (std::size_t i = 0; i < words; ++i)
        for (int k = 0; k < 4; ++k)
            out.push_back(static_cast<std::uint8_t>(ks.round_keys[i] >> (8 * k)));
    return out;
}

// A nonzero fill with four different bytes, so a word the code left alone can be told from one it
// set to zero. Its low byte, 0xF7 (247), is not one of the round tags 160, 192 or 224 either.
constexpr std::uint32_t sentinel = 0xA5C3E1F7;

// Sets the members by name. A member added to the schedules has to be filled here too, because the
// dispatcher tests compare whole objects with memcmp and would otherwise read indeterminate bytes.
template <typename Schedule>
Schedule filled_schedule() {
    Schedule ks;
    for (auto& w : ks.round_keys) w = sentinel;
    ks.last_rk_offset = sentinel;
    return ks;
}

// Takes the key length in bytes: 16 / 4 + 6 = 10 rounds, 24 gives 12 and 32 gives 14. A length in
// bits would give a wrong count, for example 38 for 128.
int rounds_for(std::size_t key_len) {
    return static_cast<int>(key_len / 4 + 6);
}

// ---- Constant tables ----

TEST(AesTables, OrientationValues) {
    // With S[0x00] = 0x63, the bytes from low to high are 2·S = C6, S = 63, S = 63 and 3·S = A5,
    // the MixColumns factors. This pins the byte order inside a word.
    EXPECT_EQ(aes::fwd_round_table[0][0], 0xA56363C6u);
    // Table 1 holds the table 0 entry rotated left by one byte: A56363C6 becomes 6363C6A5.
    EXPECT_EQ(aes::fwd_round_table[1][0], 0x6363C6A5u);
    // The inverse table combines Si[0x00] = 0x52 with the InvMixColumns factors 0E, 09, 0D, 0B
    // from the low byte up, which gives 51, F4, A7, 50.
    EXPECT_EQ(aes::inv_round_table[0][0], 0x50A7F451u);
    // No S-box is involved in this table: index 1 returns the bare InvMixColumns factors, with 0E
    // in the low byte.
    EXPECT_EQ(aes::inv_mix_table[0][1], 0x0B0D090Eu);
    // FIPS-197 5.1.1: S[0x53] = 0xED; Figure 14: Si[0x00] = 0x52.
    EXPECT_EQ(aes::fwd_last_table[0][0x53], 0xEDu);
    // The first index of the last-round tables selects the byte position. Table 3 puts the S-box
    // output in bits 24 to 31, and table 2 below puts it in bits 16 to 23.
    EXPECT_EQ(aes::fwd_last_table[3][0x53], 0xED000000u);
    EXPECT_EQ(aes::inv_last_table[0][0x00], 0x52u);
    EXPECT_EQ(aes::inv_last_table[2][0x00], 0x00520000u);
}

TEST(AesTables, RoundConstantsAreFipsRcon) {
    // The constants double in GF(2^8): after 0x80 the next would be 0x100, which reduces by 0x11B
    // to 0x1B, and then 0x36. Ten suffice, as AES-128 uses one per round and the longer keys need
    // fewer.
    const std::array<std::uint32_t, 10> expected = {0x01, 0x02, 0x04, 0x08, 0x10,
                                                    0x20, 0x40, 0x80, 0x1B, 0x36};
    EXPECT_EQ(aes::round_constants, expected);
}

TEST(AesTables, LastRoundTablesAreInversePermutations) {
    for (unsigned x = 0; x < 256; ++x) {
        const std::uint32_t s = aes::fwd_last_table[0][x];
        // This must be an ASSERT, because s indexes the inverse table on the next line and a value
        // above 255 would read past its end.
        ASSERT_LT(s, 256u);
        // Holding for the 256 inputs, this also rules out duplicates in the forward table: if two
        // inputs shared one s, a single inverse entry could not equal both.
        EXPECT_EQ(aes::inv_last_table[0][s], x) << "x=" << x;
    }
}

// ---- Key schedules (FIPS-197 Appendix A) ----

struct ScheduleVector {
    // Both fields are hex with two digits a byte, so strlen(key) * 4 is the key size in bits. The
    // expanded strings hold 4 * (Nr + 1) words: 44, 52 and 60 for the three key sizes.
    const char* key;
    const char* expanded;
};

// clang-format off
// FIPS-197 Appendix A.1-A.3: the cipher key and the whole expanded key w[0..4Nr+3].
const ScheduleVector schedule_vectors[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c",
     "2b7e151628aed2a6abf7158809cf4f3ca0fafe1788542cb123a339392a6c7605"
     "f2c295f27a96b9435935807a7359f67f3d80477d4716fe3e1e237e446d7a883b"
     "ef44a541a8525b7fb671253bdb0bad00d4d1c6f87c839d87caf2b8bc11f915bc"
     "6d88a37a110b3efddbf98641ca0093fd4e54f70e5f5fc9f384a64fb24ea6dc4f"
     "ead27321b58dbad2312bf5607f8d292fac7766f319fadc2128d12941575c006e"
     "d014f9a8c9ee2589e13f0cc8b6630ca6"},
    {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7bfe0c91f72402f5a5"
     "ec12068e6c827f6b0e7a95b95c56fec24db7b4bd69b5411885a74796e92538fd"
     "e75fad44bb095386485af05721efb14fa448f6d94d6dce24aa326360113b30e6"
     "a25e7ed583b1cf9a27f939436a94f767c0a69407d19da4e1ec1786eb6fa64971"
     "485f703222cb8755e26d135233f0b7b340beeb282f18a2596747d26b458c553e"
     "a7e1466c9411f1df821f750aad07d753ca4005388fcc5006282d166abc3ce7b5"
     "e98ba06f448c773c8ecc720401002202"},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"
     "9ba354118e6925afa51a8b5f2067fcdea8b09c1a93d194cdbe49846eb75d5b9a"
     "d59aecb85bf3c917fee94248de8ebe96b5a9328a2678a647983122292f6c79b3"
     "812c81addadf48ba24360af2fab8b46498c5bfc9bebd198e268c3ba709e04214"
     "68007bacb2df331696e939e46c518d80c814e20476a9fb8a5025c02d59c58239"
     "de1369676ccc5a71fa2563959674ee155886ca5d2e2f31d77e0af1fa27cf73c3"
     "749c47ab18501ddae2757e4f7401905acafaaae3e4d59b349adf6acebd10190d"
     "fe4890d1e6188d0b046df344706c631e"},
};
// clang-format on

// Every path builds its own schedules; each must give the FIPS-197 words.
class AesSchedule : public ::testing::TestWithParam<std::tuple<ScheduleVector, aes::aes_path>> {
  protected:
    // The path is set while the fixture is constructed, before the test body runs, so the
    // dispatcher calls in the body already see it.
    AesSchedule() : path_(std::get<1>(GetParam())) {}

  private:
    // Held as a member so that its scope is the whole test; a local in the constructor would end
    // before the body starts.
    ScopedAesPath path_;
};

TEST_P(AesSchedule, EncryptionScheduleIsTheFipsExpandedKey) {
    const ScheduleVector& v = std::get<0>(GetParam());
    const bytes key = from_hex(v.key);
    const bytes expected = from_hex(v.expanded);
    // 176, 208 or 240 bytes of expanded key make 44, 52 or 60 words.
    const std::size_t words = expected.size() / 4;
    auto ks = filled_schedule<aes::enc_schedule>();
    ASSERT_EQ(aes::expand_enc_key(key.data(), static_cast<unsigned>(key.size()), &ks), 0);
    EXPECT_EQ(schedule_bytes(ks, words), expected);
    // The offset counts bytes from the first round key to the last one, 16 per round: 160, 192 or
    // 224.
    EXPECT_EQ(ks.last_rk_offset, 16u * rounds_for(key.size()));
    // A builder must not write beyond its own key size. For AES-128 words 44 to 59 have to keep
    // the fill, for AES-192 words 52 to 59; for AES-256 the array is full and the loop has nothing
    // to check.
    for (std::size_t i = words; i < 60; ++i) EXPECT_EQ(ks.round_keys[i], sentinel) << "word " << i;
}

// The decryption schedule begins with the last encryption round key and ends with the cipher key.
TEST_P(AesSchedule, DecryptionScheduleIsMirrored) {
    const bytes key = from_hex(std::get<0>(GetParam()).key);
    const int nr = rounds_for(key.size());
    aes::enc_schedule enc{};
    // The reference is built on the same path as the decryption schedule. The encryption test
    // above checks that path's encryption words against FIPS-197.
    ASSERT_EQ(aes::expand_enc_key(key.data(), static_cast<unsigned>(key.size()), &enc), 0);
    auto dec = filled_schedule<aes::dec_schedule>();
    ASSERT_EQ(aes::expand_dec_key(key.data(), static_cast<unsigned>(key.size()), &dec), 0);
    for (int c = 0; c < 4; ++c) {
        // For AES-128 nr is 10, so decryption words 0 to 3 must equal encryption words 40 to 43,
        // and words 40 to 43 must equal 0 to 3. These two round keys are copied without
        // InvMixColumns, so they can be compared directly.
        EXPECT_EQ(dec.round_keys[c], enc.round_keys[4 * nr + c]);
        EXPECT_EQ(dec.round_keys[4 * nr + c], enc.round_keys[c]);
    }
    EXPECT_EQ(dec.last_rk_offset, 16u * nr);
    for (int i = 4 * (nr + 1); i < 60; ++i) EXPECT_EQ(dec.round_keys[i], sentinel) << "word " << i;
}

std::string schedule_case_name(
    const ::testing::TestParamInfo<std::tuple<ScheduleVector, aes::aes_path>>& info) {
    // 32, 48 or 64 hex digits times 4 bits each give the names aes128, aes192 and aes256.
    const auto& [v, path] = info.param;
    return numbered_case_name(
        info.index, "aes" + std::to_string(std::strlen(v.key) * 4) + " " + aes_path_name(path));
}

INSTANTIATE_TEST_SUITE_P(FipsAppendixA, AesSchedule,
                         ::testing::Combine(::testing::ValuesIn(schedule_vectors),
                                            ::testing::ValuesIn(available_aes_paths())),
                         schedule_case_name);

// The instruction paths' builders against the table expansion, word for word over the whole
// record: random keys reach S-box inputs and round constants that three vectors do not, and the
// middle keys of a decryption schedule are compared after InvMixColumns, which the vectors above
// never check.
class AesScheduleMatchesTable : public OnAesPath {};

// Runs one builder under a chosen path on a sentinel-filled schedule, so that two results can be
// compared over the full array, including the words a short key leaves unwritten.
template <typename Schedule, typename Build>
Schedule built_on(aes::aes_path path, Build build) {
    // Must be declared before the build call and stay alive across it, since the builder goes
    // through the dispatcher.
    const ScopedAesPath on(path);
    auto ks = filled_schedule<Schedule>();
    // EXPECT rather than ASSERT: a fatal assertion needs a function that returns void, and this
    // one returns the schedule.
    EXPECT_EQ(build(&ks), 0);
    return ks;
}

TEST_P(AesScheduleMatchesTable, RandomKeysEveryLength) {
    // The fixed seed makes a failing trial repeatable, and the scoped trace below names its key
    // length and trial number.
    std::mt19937 rng(1031u);
    for (unsigned key_len : {16u, 24u, 32u}) {
        for (int trial = 0; trial < 200; ++trial) {
            SCOPED_TRACE(testing::Message() << "key " << key_len << ", trial " << trial);
            bytes key = random_bytes(rng, key_len);
            // Keys of one repeated byte, too, where every word of the key is the same.
            if (trial < 2) key.assign(key_len, trial == 0 ? 0x00 : 0xFF);
            // The dispatcher call is wrapped in a lambda so that built_on can select the path
            // first. The key is captured by reference, which is fine because the lambda is used
            // within the same trial.
            const auto enc_build = [&](aes::enc_schedule* ks) {
                return aes::expand_enc_key(key.data(), key_len, ks);
            };
            const auto dec_build = [&](aes::dec_schedule* ks) {
                return aes::expand_dec_key(key.data(), key_len, ks);
            };
            const auto enc = built_on<aes::enc_schedule>(GetParam(), enc_build);
            // The reference runs the same lambda on the portable path. When the parameter is
            // itself portable, the two sides are the same computation.
            const auto enc_ref = built_on<aes::enc_schedule>(aes::aes_path::portable, enc_build);
            const auto dec = built_on<aes::dec_schedule>(GetParam(), dec_build);
            const auto dec_ref = built_on<aes::dec_schedule>(aes::aes_path::portable, dec_build);
            // 60 words cover the whole array, so for a 16-byte key words 44 to 59 are compared as
            // sentinels and a stray write on one path shows as a difference.
            ASSERT_EQ(schedule_bytes(enc, 60), schedule_bytes(enc_ref, 60));
            ASSERT_EQ(enc.last_rk_offset, enc_ref.last_rk_offset);
            ASSERT_EQ(schedule_bytes(dec, 60), schedule_bytes(dec_ref, 60));
            ASSERT_EQ(dec.last_rk_offset, dec_ref.last_rk_offset);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, AesScheduleMatchesTable, ::testing::ValuesIn(available_aes_paths()),
                         aes_path_param_name);

// ---- Dispatchers ----

TEST(AesDispatch, BytesAndBitsSelectTheSameBuilder) {
    // The key has the full 32 bytes; the two shorter rows use its first 16 or 24.
    const bytes key = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    struct Row {
        unsigned bytes_len, bits_len;
        // The builders called directly, without a length, serve as the reference for both
        // dispatcher calls.
        int (*enc_builder)(const std::uint8_t*, aes::enc_schedule*);
        int (*dec_builder)(const std::uint8_t*, aes::dec_schedule*);
    };
    const Row rows[] = {{16, 128, aes::expand_enc_key_128, aes::expand_dec_key_128},
                        {24, 192, aes::expand_enc_key_192, aes::expand_dec_key_192},
                        {32, 256, aes::expand_enc_key_256, aes::expand_dec_key_256}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bytes_len);
        auto direct = filled_schedule<aes::enc_schedule>();
        auto by_bytes = filled_schedule<aes::enc_schedule>();
        auto by_bits = filled_schedule<aes::enc_schedule>();
        EXPECT_EQ(row.enc_builder(key.data(), &direct), 0);
        EXPECT_EQ(aes::expand_enc_key(key.data(), row.bytes_len, &by_bytes), 0);
        EXPECT_EQ(aes::expand_enc_key(key.data(), row.bits_len, &by_bits), 0);
        // memcmp covers the words past the end of a short key as well. That works because the
        // three schedules started from the same fill.
        EXPECT_EQ(std::memcmp(&direct, &by_bytes, sizeof direct), 0);
        EXPECT_EQ(std::memcmp(&direct, &by_bits, sizeof direct), 0);

        auto dec_direct = filled_schedule<aes::dec_schedule>();
        auto dec_bytes = filled_schedule<aes::dec_schedule>();
        auto dec_bits = filled_schedule<aes::dec_schedule>();
        EXPECT_EQ(row.dec_builder(key.data(), &dec_direct), 0);
        EXPECT_EQ(aes::expand_dec_key(key.data(), row.bytes_len, &dec_bytes), 0);
        EXPECT_EQ(aes::expand_dec_key(key.data(), row.bits_len, &dec_bits), 0);
        EXPECT_EQ(std::memcmp(&dec_direct, &dec_bytes, sizeof dec_direct), 0);
        EXPECT_EQ(std::memcmp(&dec_direct, &dec_bits, sizeof dec_direct), 0);
    }
}

TEST(AesDispatch, OtherLengthsFailAndWriteNothing) {
    const std::uint8_t key[64] = {};
    // Mostly neighbours of the accepted values 16, 24, 32, 128, 192 and 256. 20 is a multiple of
    // four between two valid sizes, and 0xFFFFFFFF would turn into -1 if it were handled as a
    // signed int.
    const unsigned lengths[] = {0, 8, 15, 17, 20, 31, 33, 64, 127, 129, 255, 257, 0xFFFFFFFFu};
    for (unsigned len : lengths) {
        SCOPED_TRACE(len);
        auto enc = filled_schedule<aes::enc_schedule>();
        auto dec = filled_schedule<aes::dec_schedule>();
        EXPECT_EQ(aes::expand_enc_key(key, len, &enc), -1);
        EXPECT_EQ(aes::expand_dec_key(key, len, &dec), -1);
        // One untouched encryption schedule is the reference for both comparisons, so the two
        // schedule types must keep the same size and member layout.
        const auto untouched = filled_schedule<aes::enc_schedule>();
        EXPECT_EQ(std::memcmp(&enc, &untouched, sizeof enc), 0);
        EXPECT_EQ(std::memcmp(&dec, &untouched, sizeof dec), 0);
    }
}

// ---- Block functions (FIPS-197 Appendices B and C) ----

struct BlockVector {
    // The plain and cipher fields are one 16-byte block each; the key length alone decides the AES
    // variant.
    const char* key;
    const char* plain;
    const char* cipher;
};

// clang-format off
const BlockVector block_vectors[] = {
    // FIPS-197 Appendix B
    {"2b7e151628aed2a6abf7158809cf4f3c",
     "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
    // FIPS-197 Appendix C.1-C.3
    {"000102030405060708090a0b0c0d0e0f",
     "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
};
// clang-format on

// Where the output goes relative to the input: separate, in place, or both at odd addresses.
enum class Placement { separate, in_place, unaligned };

// Expands the key, runs one block in the chosen placement and returns the 16 output bytes. The
// path is not chosen here: the one in force at the call applies.
bytes run_block(bool encrypt, const bytes& key, const bytes& in, Placement where) {
    // The 16-byte alignment makes buf + 1 and buf + 35 truly misaligned. The unaligned case uses
    // bytes 1 to 16 and 35 to 50, so the two blocks do not overlap and stay inside the 64 bytes.
    alignas(16) std::uint8_t buf[64] = {};
    std::uint8_t* src = buf;
    std::uint8_t* dst = buf + 32;
    if (where == Placement::in_place) dst = src;
    if (where == Placement::unaligned) {
        src = buf + 1;
        dst = buf + 35;
    }
    // Copies a fixed 16 bytes, so the input must be at least that long.
    std::memcpy(src, in.data(), 16);
    int rc;
    if (encrypt) {
        aes::enc_schedule ks{};
        EXPECT_EQ(aes::expand_enc_key(key.data(), static_cast<unsigned>(key.size()), &ks), 0);
        rc = aes::encrypt_block(src, dst, &ks);
    } else {
        aes::dec_schedule ks{};
        EXPECT_EQ(aes::expand_dec_key(key.data(), static_cast<unsigned>(key.size()), &ks), 0);
        rc = aes::decrypt_block(src, dst, &ks);
    }
    // A failed call is recorded but does not stop the function, which still has to return a block;
    // the comparison in the caller then runs on whatever dst holds.
    EXPECT_EQ(rc, 0);
    return bytes(dst, dst + 16);
}

class AesKnownAnswer
    : public ::testing::TestWithParam<std::tuple<BlockVector, Placement, aes::aes_path>> {
  protected:
    AesKnownAnswer() : path_(std::get<2>(GetParam())) {}

  private:
    ScopedAesPath path_;
};

TEST_P(AesKnownAnswer, EncryptsAndDecrypts) {
    // The path is bound only to unpack the tuple; the fixture has already applied it.
    const auto& [v, where, path] = GetParam();
    const bytes key = from_hex(v.key);
    EXPECT_EQ(run_block(true, key, from_hex(v.plain), where), from_hex(v.cipher));
    EXPECT_EQ(run_block(false, key, from_hex(v.cipher), where), from_hex(v.plain));
}

std::string known_answer_case_name(
    const ::testing::TestParamInfo<std::tuple<BlockVector, Placement, aes::aes_path>>& info) {
    const auto& [v, where, path] = info.param;
    // Indexed by the enum value, so the order must follow Placement, and a new placement needs a
    // name here too.
    const char* const placements[] = {"separate", "in_place", "unaligned"};
    return numbered_case_name(info.index, "aes" + std::to_string(std::strlen(v.key) * 4) + " " +
                                              placements[static_cast<int>(where)] + " " +
                                              aes_path_name(path));
}

// Four vectors times three placements give 12 cases for each available path.
INSTANTIATE_TEST_SUITE_P(Fips, AesKnownAnswer,
                         ::testing::Combine(::testing::ValuesIn(block_vectors),
                                            ::testing::Values(Placement::separate,
                                                              Placement::in_place,
                                                              Placement::unaligned),
                                            ::testing::ValuesIn(available_aes_paths())),
                         known_answer_case_name);

class AesBlock : public OnAesPath {};

TEST_P(AesBlock, BadRoundTagLeavesOutputUntouched) {
    // The accepted tags are 160, 192 and 224. 176 and 208 are whole multiples of 16 that fall
    // between them, and 161 is one off, so neither a range check nor a test for a multiple of 16
    // would be enough.
    const std::uint32_t tags[] = {0, 16, 176, 255, 161, 208};
    const bytes key = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    aes::enc_schedule enc{};
    aes::dec_schedule dec{};
    // Both schedules are valid at first, so the tag written in the loop is the one thing wrong
    // with them.
    ASSERT_EQ(aes::expand_enc_key(key.data(), 32, &enc), 0);
    ASSERT_EQ(aes::expand_dec_key(key.data(), 32, &dec), 0);
    const std::uint8_t in[16] = {1, 2, 3};
    for (std::uint32_t tag : tags) {
        SCOPED_TRACE(tag);
        enc.last_rk_offset = tag;
        dec.last_rk_offset = tag;
        std::uint8_t out[16];
        // The fill makes a write visible even when the call returns -1; the loop below checks the
        // 16 bytes one by one.
        std::memset(out, 0x5A, sizeof out);
        EXPECT_EQ(aes::encrypt_block(in, out, &enc), -1);
        EXPECT_EQ(aes::decrypt_block(in, out, &dec), -1);
        for (std::uint8_t b : out) EXPECT_EQ(b, 0x5A);
    }
}

TEST_P(AesBlock, AllZeroScheduleIsRejected) {
    // Zeroing a schedule leaves last_rk_offset at 0, which is not a valid tag, so a schedule that
    // was never expanded cannot be used by accident.
    const aes::enc_schedule enc{};
    const aes::dec_schedule dec{};
    std::uint8_t block[16] = {7};
    EXPECT_EQ(aes::encrypt_block(block, block, &enc), -1);
    EXPECT_EQ(aes::decrypt_block(block, block, &dec), -1);
    EXPECT_EQ(block[0], 7);
}

// Only the low byte of last_rk_offset is the round tag.
TEST_P(AesBlock, UpperBytesOfLastRkOffsetAreIgnored) {
    const bytes key = from_hex("000102030405060708090a0b0c0d0e0f");
    aes::enc_schedule ks{};
    ASSERT_EQ(aes::expand_enc_key(key.data(), 16, &ks), 0);
    // Gives 0x123456A0, whose low byte A0 is 160, the tag for ten rounds. The result must still be
    // the Appendix C.1 ciphertext.
    ks.last_rk_offset = 0x12345600u | 160u;
    const bytes plain = from_hex("00112233445566778899aabbccddeeff");
    std::uint8_t out[16];
    ASSERT_EQ(aes::encrypt_block(plain.data(), out, &ks), 0);
    EXPECT_EQ(bytes(out, out + 16), from_hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
}

INSTANTIATE_TEST_SUITE_P(Paths, AesBlock, ::testing::ValuesIn(available_aes_paths()),
                         aes_path_param_name);

// ---- Differential check against libcrypto ----

class AesVersusLibcrypto : public ::testing::TestWithParam<std::tuple<std::size_t, aes::aes_path>> {
  protected:
    AesVersusLibcrypto() : path_(std::get<1>(GetParam())) {}

  private:
    ScopedAesPath path_;
};

TEST_P(AesVersusLibcrypto, RandomKeysAndBlocks) {
    const std::size_t key_len = std::get<0>(GetParam());
    // Seeding with the key length gives each key size its own sequence and repeats that sequence
    // on each path.
    std::mt19937 rng(static_cast<std::uint32_t>(key_len));
    for (int trial = 0; trial < 300; ++trial) {
        const bytes key = random_bytes(rng, key_len);
        // One random block serves as plaintext and as ciphertext. AES is a permutation of the
        // 16-byte blocks, so decryption accepts it too, and the two directions are checked
        // independently instead of by a round trip in which matching errors could cancel.
        const bytes block = random_bytes(rng, 16);
        aes::enc_schedule enc{};
        aes::dec_schedule dec{};
        ASSERT_EQ(aes::expand_enc_key(key.data(), static_cast<unsigned>(key_len), &enc), 0);
        ASSERT_EQ(aes::expand_dec_key(key.data(), static_cast<unsigned>(key_len), &dec), 0);
        std::uint8_t out[16];
        ASSERT_EQ(aes::encrypt_block(block.data(), out, &enc), 0);
        // The second flag follows the direction: true beside encrypt_block, false beside
        // decrypt_block below.
        ASSERT_EQ(bytes(out, out + 16), oracle_aes(false, true, key, {}, block))
            << "trial " << trial;
        ASSERT_EQ(aes::decrypt_block(block.data(), out, &dec), 0);
        ASSERT_EQ(bytes(out, out + 16), oracle_aes(false, false, key, {}, block))
            << "trial " << trial;
    }
}

// The sizes are in bytes, and key_len goes to random_bytes and the dispatcher unchanged.
INSTANTIATE_TEST_SUITE_P(KeySizes, AesVersusLibcrypto,
                         ::testing::Combine(::testing::Values(16, 24, 32),
                                            ::testing::ValuesIn(available_aes_paths())),
                         key_size_case_name);

}  // namespace
