// Speed of one AES block, each direction and key size, with the schedule built once.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "aes/aes.h"

namespace {

const std::uint8_t key[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                              0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                              0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};

// Each block is encrypted in place, so every call depends on the one before, as in CBC.
void encrypt_block_bench(benchmark::State& state) {
    enc_schedule ks;
    (void)expand_enc_key(key, static_cast<unsigned>(state.range(0)), &ks);
    std::uint8_t block[16] = {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(encrypt_block(block, block, &ks));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16);
}

void decrypt_block_bench(benchmark::State& state) {
    dec_schedule ks;
    (void)expand_dec_key(key, static_cast<unsigned>(state.range(0)), &ks);
    std::uint8_t block[16] = {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(decrypt_block(block, block, &ks));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16);
}

void expand_enc_key_bench(benchmark::State& state) {
    enc_schedule ks;
    for (auto _ : state) {
        benchmark::DoNotOptimize(expand_enc_key(key, static_cast<unsigned>(state.range(0)), &ks));
        benchmark::ClobberMemory();
    }
}

void expand_dec_key_bench(benchmark::State& state) {
    dec_schedule ks;
    for (auto _ : state) {
        benchmark::DoNotOptimize(expand_dec_key(key, static_cast<unsigned>(state.range(0)), &ks));
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(encrypt_block_bench)->Arg(16)->Arg(24)->Arg(32);
BENCHMARK(decrypt_block_bench)->Arg(16)->Arg(24)->Arg(32);
BENCHMARK(expand_enc_key_bench)->Arg(16)->Arg(24)->Arg(32);
BENCHMARK(expand_dec_key_bench)->Arg(16)->Arg(24)->Arg(32);
