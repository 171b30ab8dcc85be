// The varnix IV generator with chosen seeds: the worked example, zero halves, seeding on the first
// request, and requests of any size carving one continuous stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "varnix/random_bytes.h"

namespace {

using bytes = std::vector<std::uint8_t>;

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
        reset_random_bytes(chosen_seed);
    }
    static bytes draw(std::int64_t n) {
        bytes b(static_cast<std::size_t>(n));
        fill_random_bytes(b.data(), n);
        return b;
    }
    void TearDown() override { reset_random_bytes(chosen_seed); }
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

}  // namespace
