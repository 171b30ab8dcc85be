// SPDX-License-Identifier: MIT
// The varnix IV generator with chosen seeds: the worked example, zero halves, seeding on the first
// request, and requests of any size carving one continuous stream. Then the IV itself: the
// generator mixed with the system's random source, in process and across parallel runs of the tool.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/system_random.h"
#include "tests/support/test_bytes.h"
#include "varnix/random_bytes.h"
#include "varnix/test_hooks.h"

#ifndef _WIN32
#include <filesystem>

#include "tests/support/posix_child.h"
#include "tests/support/test_folder.h"
#endif

namespace {

std::uint32_t seed_halves[2];
int seed_reads = 0;

void chosen_seed(std::uint32_t halves[2]) {
    halves[0] = seed_halves[0];
    halves[1] = seed_halves[1];
    ++seed_reads;
}

// The combined generator written out from its definition, one word at a time.
bytes model_stream(std::uint32_t low, std::uint32_t high, std::size_t n) {
    bytes out;
    std::uint32_t z = low;
    std::uint32_t w = high;
    while (out.size() < n) {
        z = 36969u * (z & 0xFFFF) + (z >> 16);
        w = 18000u * (w & 0xFFFF) + (w >> 16);
        const std::uint32_t word = (z << 16) + w;
        for (int k = 0; k < 4 && out.size() < n; ++k)
            out.push_back(static_cast<std::uint8_t>(word >> (8 * k)));
    }
    return out;
}

class IvGenerator : public ::testing::Test {
  protected:
    void seed(std::uint32_t low, std::uint32_t high) {
        seed_halves[0] = low;
        seed_halves[1] = high;
        seed_reads = 0;
        varnix_test_hooks.random_seed = chosen_seed;
        reset_random_bytes();
    }
    static bytes draw(std::int64_t n) {
        bytes b(static_cast<std::size_t>(n));
        fill_random_bytes(b.data(), n);
        return b;
    }
    void TearDown() override {
        varnix_test_hooks.random_seed = chosen_seed;
        reset_random_bytes();
        varnix_test_hooks.system_random = platform::fill_system_random;
    }
};

TEST_F(IvGenerator, WorkedExampleWithBothHalvesOne) {
    seed(1, 1);
    EXPECT_EQ(draw(8), (bytes{0x50, 0x46, 0x69, 0x90, 0x00, 0xD9, 0x60, 0x5E}));
    EXPECT_EQ(seed_reads, 1);
}

TEST_F(IvGenerator, ZeroHalvesContributeZero) {
    seed(0, 0);
    EXPECT_EQ(draw(64), bytes(64, 0));

    // A zero first generator stays zero, so each word is the second generator's state alone.
    seed(0, 0x1234ABCD);
    const bytes only_second = draw(64);
    bytes second_alone;
    std::uint32_t w = 0x1234ABCD;
    while (second_alone.size() < 64) {
        w = 18000u * (w & 0xFFFF) + (w >> 16);
        for (int k = 0; k < 4; ++k) second_alone.push_back(static_cast<std::uint8_t>(w >> (8 * k)));
    }
    EXPECT_EQ(only_second, second_alone);
    // A zero second generator leaves the low two bytes of every word zero.
    seed(0x1234ABCD, 0);
    const bytes only_first = draw(64);
    for (std::size_t i = 0; i < 64; i += 4) {
        EXPECT_EQ(only_first[i], 0);
        EXPECT_EQ(only_first[i + 1], 0);
    }
    EXPECT_NE(only_first, bytes(64, 0));
}

TEST_F(IvGenerator, RequestsCarveOneContinuousStream) {
    seed(0x89ABCDEF, 0x01234567);
    bytes got;
    for (std::int64_t n : {3, 5, 1, 7, 16}) {
        const bytes part = draw(n);
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, model_stream(0x89ABCDEF, 0x01234567, 32));
    EXPECT_EQ(seed_reads, 1);
}

TEST_F(IvGenerator, FirstEmptyRequestSeedsButFormsNoWord) {
    seed(7, 9);
    fill_random_bytes(nullptr, 0);
    EXPECT_EQ(seed_reads, 1);
    // A counter that has moved on since must not matter any more.
    seed_halves[0] = 1000;
    seed_halves[1] = 2000;
    const bytes first = draw(6);
    fill_random_bytes(nullptr, 0);
    const bytes rest = draw(10);
    bytes got = first;
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, model_stream(7, 9, 16));
    EXPECT_EQ(seed_reads, 1);
}

TEST_F(IvGenerator, NegativeCountStoresNothing) {
    seed(5, 6);
    std::uint8_t buf[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    fill_random_bytes(buf, -3);
    for (std::uint8_t b : buf) EXPECT_EQ(b, 0xAA);
    EXPECT_EQ(draw(8), model_stream(5, 6, 8));
}

// ---- The IV: the generator's bytes exclusive-ored with the system's random source ----

using iv_bytes = std::array<std::uint8_t, 16>;

iv_bytes draw_iv() {
    iv_bytes iv{};
    fill_iv(iv.data());
    return iv;
}

bool counting_source(std::uint8_t* dest, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) dest[i] = static_cast<std::uint8_t>(0xA0 + i);
    return true;
}

// Writes bytes and then reports failure, as a source that broke half way would.
bool failing_source(std::uint8_t* dest, std::size_t n) {
    std::memset(dest, 0xFF, n);
    return false;
}

TEST_F(IvGenerator, IvIsGeneratorXorSystemBytes) {
    seed(0x0BADF00D, 0x5EED5EED);
    varnix_test_hooks.system_random = counting_source;
    const bytes stream = model_stream(0x0BADF00D, 0x5EED5EED, 32);
    // Two IVs in a row take consecutive stretches of the generator's stream.
    for (std::size_t first : {0u, 16u}) {
        const iv_bytes iv = draw_iv();
        for (std::size_t i = 0; i < 16; ++i) {
            EXPECT_EQ(iv[i], stream[first + i] ^ (0xA0 + i)) << "byte " << first + i;
        }
    }
}

TEST_F(IvGenerator, WithoutTheSystemSourceTheIvIsTheGeneratorsBytes) {
    for (const system_random_source source :
         {system_random_source{failing_source}, system_random_source{nullptr}}) {
        seed(1, 1);
        varnix_test_hooks.system_random = source;
        const iv_bytes a = draw_iv();
        const iv_bytes b = draw_iv();
        const bytes stream = model_stream(1, 1, 32);
        EXPECT_EQ(bytes(a.begin(), a.end()), bytes(stream.begin(), stream.begin() + 16));
        EXPECT_EQ(bytes(b.begin(), b.end()), bytes(stream.begin() + 16, stream.end()));
    }
}

// How many different values each byte position took.
std::array<std::size_t, 16> values_per_position(const std::vector<iv_bytes>& ivs) {
    std::array<std::set<std::uint8_t>, 16> seen;
    for (const iv_bytes& iv : ivs) {
        for (std::size_t i = 0; i < 16; ++i) seen[i].insert(iv[i]);
    }
    std::array<std::size_t, 16> counts{};
    for (std::size_t i = 0; i < 16; ++i) counts[i] = seen[i].size();
    return counts;
}

// 400 uniform bytes take about 202 of the 256 values (standard deviation under 6); a generator
// seeded alike gives 1, and IVs from the cycle counter alone keep half their positions fixed.
constexpr std::size_t runs = 400;
constexpr std::size_t min_values = 150;

void expect_unpredictable(const std::vector<iv_bytes>& ivs) {
    const std::set<iv_bytes> distinct(ivs.begin(), ivs.end());
    EXPECT_EQ(distinct.size(), ivs.size()) << "two runs shared an IV";
    const std::array<std::size_t, 16> counts = values_per_position(ivs);
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_GE(counts[i], min_values) << "byte " << i;
    }
}

// Runs that read the same counter value seed the generator alike; the system's bytes still make
// every IV different and every byte position spread.
TEST_F(IvGenerator, SameSeedStillGivesUnpredictableIvs) {
    std::vector<iv_bytes> ivs;
    for (std::size_t run = 0; run < runs; ++run) {
        seed(0x12345678, 0x9ABCDEF0);
        ivs.push_back(draw_iv());
    }
    expect_unpredictable(ivs);

    // The premise: the generator alone gives one IV for them all.
    varnix_test_hooks.system_random = nullptr;
    seed(0x12345678, 0x9ABCDEF0);
    const iv_bytes alone = draw_iv();
    seed(0x12345678, 0x9ABCDEF0);
    EXPECT_EQ(draw_iv(), alone);
}

#ifndef _WIN32
// The tool itself, started many times at once, as a batch job would: the first 16 bytes of an
// encrypted file of one block are its IV.
TEST(VarnixIvProcess, ParallelRunsNeverShareAnIv) {
    namespace fs = std::filesystem;
    const fs::path dir = make_test_folder("varnix_iv");
    write_file(dir / "in", random_bytes(16, 1));
    const std::string key(64, '5');
    std::vector<iv_bytes> ivs;
    // Under a user-mode emulator every child is a whole emulator: fewer of them at a time.
    const std::size_t batch = children_run_under_emulator() ? 25 : 100;
    for (std::size_t start = 0; start < runs; start += batch) {
        std::vector<pid_t> pids;
        for (std::size_t k = start; k < start + batch; ++k) {
            const std::string out = (dir / ("out" + std::to_string(k))).string();
            pid_t pid = -1;
            ASSERT_EQ(start_child(launched({VARNIX_PATH, (dir / "in").string(), out, "e", key}), 1,
                                  (dir / "stdout").string() + std::to_string(k), pid),
                      0);
            pids.push_back(pid);
        }
        for (const pid_t pid : pids) {
            int status = 0;
            ASSERT_TRUE(wait_child(pid, std::chrono::seconds(60), status));
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
    }
    for (std::size_t k = 0; k < runs; ++k) {
        const bytes sealed = read_file(dir / ("out" + std::to_string(k)));
        ASSERT_EQ(sealed.size(), 32u);
        iv_bytes iv{};
        std::copy(sealed.begin(), sealed.begin() + 16, iv.begin());
        ivs.push_back(iv);
    }
    expect_unpredictable(ivs);
    fs::remove_all(dir);
}
#endif

}  // namespace
