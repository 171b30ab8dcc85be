// SPDX-License-Identifier: MIT
// The multiply-with-carry byte generator behind the varnix IV; see random_bytes.h.
#include "varnix/random_bytes.h"

#include "platform/cycle_counter.h"
#include "platform/system_random.h"

namespace {

struct generator_state {
    int need_seed = 1;
    int out_pos = 4;         // 4: out_word is used up
    std::uint32_t mwc1 = 0;  // low 16 bits the value, high 16 bits the carry
    std::uint32_t mwc2 = 0;
    std::uint32_t out_word = 0;
    seed_source source = platform::read_cycle_counter;
};

generator_state state;
system_random_source system_source = platform::fill_system_random;

}  // namespace

void fill_random_bytes(std::uint8_t* dest, std::int64_t nbytes) {
    if (state.need_seed) {
        state.need_seed = 0;
        std::uint32_t halves[2];
        state.source(halves);
        state.mwc1 = halves[0];
        state.mwc2 = halves[1];
    }
    for (std::int64_t i = 0; i < nbytes; ++i) {
        if (state.out_pos == 4) {
            state.mwc1 = 36969u * (state.mwc1 & 0xFFFF) + (state.mwc1 >> 16);
            state.mwc2 = 18000u * (state.mwc2 & 0xFFFF) + (state.mwc2 >> 16);
            state.out_word = (state.mwc1 << 16) + state.mwc2;
            state.out_pos = 0;
        }
        dest[i] = static_cast<std::uint8_t>(state.out_word >> (8 * state.out_pos));
        ++state.out_pos;
    }
}

void reset_random_bytes(seed_source source) {
    state = generator_state{1, 4, 0, 0, 0, source};
}

void fill_iv(std::uint8_t iv[16]) {
    fill_random_bytes(iv, 16);
    std::uint8_t mix[16];
    if (system_source != nullptr && system_source(mix, sizeof mix)) {
        for (int i = 0; i < 16; ++i) iv[i] ^= mix[i];
    }
}

void set_system_random_source(system_random_source source) {
    system_source = source;
}
