// SPDX-License-Identifier: MIT
// The multiply-with-carry byte generator behind the varnix IV; see random_bytes.h.
#include "varnix/random_bytes.h"

#include "varnix/test_hooks.h"

namespace {

struct generator_state {
    int need_seed = 1;
    int out_pos = 4;         // 4: out_word is used up
    std::uint32_t mwc1 = 0;  // low 16 bits the value, high 16 bits the carry
    std::uint32_t mwc2 = 0;
    std::uint32_t out_word = 0;
};

generator_state state;

}  // namespace

void fill_random_bytes(std::uint8_t* dest, std::int64_t nbytes) {
    if (state.need_seed) {
        state.need_seed = 0;
        std::uint32_t halves[2];
        varnix_test_hooks.random_seed(halves);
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

void reset_random_bytes() {
    state = generator_state{};
}

void fill_iv(std::uint8_t iv[16]) {
    fill_random_bytes(iv, 16);
    std::uint8_t mix[16];
    system_random_source source = varnix_test_hooks.system_random;  // null in some tests
    if (source != nullptr && source(mix, sizeof mix)) {
        for (int i = 0; i < 16; ++i) iv[i] ^= mix[i];
    }
}
