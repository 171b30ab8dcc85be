// SPDX-License-Identifier: MIT
// The property decrypt_stream(encrypt_stream(x)) == x for arbitrary x, keys and IV seeds, with
// the stream 16 bytes longer than x and opening with the IV the generator hands out; and the
// encryption again with an output that refuses and an input that fails at an arbitrary offset.
//
// Input: key size selector (1 byte, mod 3), fault selector (1 byte), fault offset (4 bytes), IV
// seed (8 bytes), growth (4 bytes, see grown), key (32 bytes, zero-filled when short), then the
// plaintext.
#include <cstdint>

#include "aes/aes.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/memory_streams.h"
#include "varnix/random_bytes.h"
#include "varnix/stream.h"
#include "varnix/test_hooks.h"

namespace {

constexpr unsigned key_sizes[] = {16, 24, 32};

std::uint32_t seed_halves[2];

// A chosen seed makes the IV known and every encryption of one run the same.
void chosen_seed(std::uint32_t halves[2]) {
    halves[0] = seed_halves[0];
    halves[1] = seed_halves[1];
}

byte_vector prefix(const byte_vector& v, std::size_t n) {
    return byte_vector(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

FUZZ_TARGET(stream_roundtrip) {
    fuzz_input in(data, size);
    const unsigned key_len = key_sizes[in.byte() % 3];
    const std::uint8_t faults = in.byte();
    const std::uint32_t offset = in.u32();
    seed_halves[0] = in.u32();
    seed_halves[1] = in.u32();
    const std::uint32_t grow = in.u32();
    const byte_vector key = in.bytes(32);
    const byte_vector plain = grown(in.rest(), grow);

    aes::enc_schedule enc{};
    aes::dec_schedule dec{};
    FUZZ_CHECK(aes::expand_enc_key(key.data(), key_len, &enc) == 0);
    FUZZ_CHECK(aes::expand_dec_key(key.data(), key_len, &dec) == 0);

    // Without the system's random source the IV is the generator's, known from the seed.
    varnix_test_hooks.system_random = nullptr;
    std::uint8_t iv[16];
    varnix_test_hooks.random_seed = chosen_seed;
    reset_random_bytes();
    fill_random_bytes(iv, 16);

    varnix_test_hooks.random_seed = chosen_seed;
    reset_random_bytes();
    FILE* source = open_input(plain);
    memory_output sealed;
    FUZZ_CHECK(encrypt_stream(source, sealed.file(), &enc) == 0);
    std::fclose(source);
    const byte_vector stream = sealed.finish();
    FUZZ_CHECK(stream.size() == plain.size() + 16);
    // The IV leads in the clear: whole for a long input, its first L bytes for a short one.
    const std::size_t clear = plain.size() < 16 ? plain.size() : 16;
    FUZZ_CHECK(std::equal(iv, iv + clear, stream.begin()));

    source = open_input(stream);
    memory_output opened;
    FUZZ_CHECK(decrypt_stream(source, opened.file(), &dec) == 0);
    std::fclose(source);
    FUZZ_CHECK(opened.finish() == plain);

    if (faults & 1) {
        // Exactly what was accepted before the refusal, and nothing offered after it.
        refusing_sink sink;
        sink.limit = offset % (stream.size() + 1);
        varnix_test_hooks.random_seed = chosen_seed;
        reset_random_bytes();
        source = open_input(plain);
        FILE* out = open_refusing_sink(&sink);
        FUZZ_CHECK(out != nullptr);
        const int result = encrypt_stream(source, out, &enc);
        std::fclose(out);
        std::fclose(source);
        FUZZ_CHECK(result == (sink.limit == stream.size() ? 0 : -8));
        FUZZ_CHECK(sink.accepted == prefix(stream, sink.limit));
        FUZZ_CHECK(sink.offers_after_refusal == 0);
    }
    if (faults & 2) {
        // A read error after N bytes, or in place of the end: -7, and the stream as far as the
        // blocks before the one being read, as if the input came a block at a time.
        failing_source failing;
        failing.data = &plain;
        failing.limit = offset % (plain.size() + 2);
        varnix_test_hooks.random_seed = chosen_seed;
        reset_random_bytes();
        FILE* broken = open_failing_source(&failing);
        FUZZ_CHECK(broken != nullptr);
        memory_output cut;
        const int result = encrypt_stream(broken, cut.file(), &enc);
        std::fclose(broken);
        const byte_vector written = cut.finish();
        if (failing.limit <= plain.size()) {
            FUZZ_CHECK(result == -7);
            FUZZ_CHECK(written == prefix(stream, failing.limit / 16 * 16));
        } else {
            FUZZ_CHECK(result == 0);
            FUZZ_CHECK(written == stream);
        }
    }
    return 0;
}
