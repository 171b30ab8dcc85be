// SPDX-License-Identifier: MIT
// Arbitrary bytes through decrypt_stream for every key size, on memory-backed streams, and again
// with an output that refuses and an input that fails at an arbitrary offset.
//
// Input: key size selector (1 byte, mod 3), fault selector (1 byte), fault offset (4 bytes),
// growth (4 bytes, see grown), key (32 bytes, zero-filled when short), then the stream.
#include <cstdint>

#include "aes/aes.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/memory_streams.h"
#include "varnix/stream.h"

namespace {

constexpr unsigned key_sizes[] = {16, 24, 32};

struct run_result {
    int result;
    byte_vector output;
};

run_result decrypt_to_memory(FILE* in, const aes::dec_schedule& ks) {
    memory_output out;
    const int result = decrypt_stream(in, out.file(), &ks);
    return {result, out.finish()};
}

}  // namespace

FUZZ_TARGET(stream_decrypt) {
    fuzz_input in(data, size);
    const unsigned key_len = key_sizes[in.byte() % 3];
    const std::uint8_t faults = in.byte();
    const std::uint32_t offset = in.u32();
    const std::uint32_t grow = in.u32();
    const byte_vector key = in.bytes(32);
    const byte_vector stream = grown(in.rest(), grow);

    aes::dec_schedule ks{};
    FUZZ_CHECK(aes::expand_dec_key(key.data(), key_len, &ks) == 0);

    FILE* source = open_input(stream);
    const run_result plain = decrypt_to_memory(source, ks);
    std::fclose(source);
    // Content is never checked, so every stream of 16 bytes or more decrypts; a shorter one is
    // none that encryption writes, and yields nothing.
    if (stream.size() < 16) {
        FUZZ_CHECK(plain.result == -7);
        FUZZ_CHECK(plain.output.empty());
        return 0;
    }
    FUZZ_CHECK(plain.result == 0);
    FUZZ_CHECK(plain.output.size() == stream.size() - 16);

    if (faults & 1) {
        // The output holds exactly what was accepted before the refusal, and nothing is offered
        // after it.
        refusing_sink sink;
        sink.limit = offset % (plain.output.size() + 1);
        source = open_input(stream);
        FILE* out = open_refusing_sink(&sink);
        FUZZ_CHECK(out != nullptr);
        const int result = decrypt_stream(source, out, &ks);
        std::fclose(out);
        std::fclose(source);
        const bool all_fit = sink.limit == plain.output.size();
        FUZZ_CHECK(result == (all_fit ? 0 : -8));
        FUZZ_CHECK(sink.accepted ==
                   byte_vector(plain.output.begin(),
                               plain.output.begin() + static_cast<std::ptrdiff_t>(sink.limit)));
        FUZZ_CHECK(sink.offers_after_refusal == 0);
    }
    if (faults & 2) {
        // A read error is no end of the input: -7, and only plaintext that was due before it.
        // An error in place of the end counts too, as the procedure must read on to find it.
        failing_source failing;
        failing.data = &stream;
        failing.limit = offset % (stream.size() + 2);
        FILE* broken = open_failing_source(&failing);
        FUZZ_CHECK(broken != nullptr);
        const run_result cut = decrypt_to_memory(broken, ks);
        std::fclose(broken);
        if (failing.limit <= stream.size()) {
            // Each plaintext block goes out once the cipher block after it has come in.
            const std::size_t blocks_in = failing.limit / 16;
            const std::size_t due = blocks_in >= 2 ? (blocks_in - 2) * 16 : 0;
            FUZZ_CHECK(cut.result == -7);
            FUZZ_CHECK(cut.output.size() == due);
            FUZZ_CHECK(starts_with(plain.output, cut.output));
        } else {
            FUZZ_CHECK(cut.result == 0);
            FUZZ_CHECK(cut.output == plain.output);
        }
    }
    return 0;
}
