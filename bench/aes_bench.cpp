// SPDX-License-Identifier: MIT
// Speed of the AES code per key size and implementation path: one block at a time (each block
// waiting for the one before), the bulk modes on a 64 KiB buffer, and the key schedules.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "aes/aes.h"
#include "tests/support/aes_path_name.h"

namespace {

const std::uint8_t key[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                              0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                              0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};

constexpr std::size_t bulk_bytes = 64 * 1024;

// range(0): key bytes; range(1): the path. False (and the run marked skipped) when the processor
// lacks the path.
bool use_path(benchmark::State& state) {
    const auto path = static_cast<aes::aes_path>(state.range(1));
    if (aes::select_aes_path(path) != 0) {
        state.SkipWithError("path not available on this processor");
        return false;
    }
    state.SetLabel(aes_path_name(path));
    return true;
}

unsigned key_len(const benchmark::State& state) {
    return static_cast<unsigned>(state.range(0));
}

// Each block is encrypted in place, so every call depends on the one before, as in CBC.
void encrypt_block_bench(benchmark::State& state) {
    if (!use_path(state)) return;
    aes::enc_schedule ks;
    (void)aes::expand_enc_key(key, key_len(state), &ks);
    std::uint8_t block[16] = {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(aes::encrypt_block(block, block, &ks));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16);
}

void decrypt_block_bench(benchmark::State& state) {
    if (!use_path(state)) return;
    aes::dec_schedule ks;
    (void)aes::expand_dec_key(key, key_len(state), &ks);
    std::uint8_t block[16] = {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(aes::decrypt_block(block, block, &ks));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16);
}

// The bulk modes in place on one buffer, as the tools use them.
template <typename Run>
void bulk(benchmark::State& state, Run run) {
    std::vector<std::uint8_t> buf(bulk_bytes, 0x5c);
    std::uint8_t chain[16] = {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(run(buf.data(), buf.size() / 16, chain));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bulk_bytes));
}

void ecb_encrypt_bench(benchmark::State& state) {
    if (!use_path(state)) return;
    aes::enc_schedule ks;
    (void)aes::expand_enc_key(key, key_len(state), &ks);
    bulk(state, [&](std::uint8_t* p, std::size_t n, std::uint8_t*) {
        return aes::encrypt_blocks(p, p, n, &ks);
    });
}

void ecb_decrypt_bench(benchmark::State& state) {
    if (!use_path(state)) return;
    aes::dec_schedule ks;
    (void)aes::expand_dec_key(key, key_len(state), &ks);
    bulk(state, [&](std::uint8_t* p, std::size_t n, std::uint8_t*) {
        return aes::decrypt_blocks(p, p, n, &ks);
    });
}

void cbc_encrypt_bench(benchmark::State& state) {
    if (!use_path(state)) return;
    aes::enc_schedule ks;
    (void)aes::expand_enc_key(key, key_len(state), &ks);
    bulk(state, [&](std::uint8_t* p, std::size_t n, std::uint8_t* chain) {
        return aes::encrypt_cbc(p, p, n, chain, &ks);
    });
}

void cbc_decrypt_bench(benchmark::State& state) {
    if (!use_path(state)) return;
    aes::dec_schedule ks;
    (void)aes::expand_dec_key(key, key_len(state), &ks);
    bulk(state, [&](std::uint8_t* p, std::size_t n, std::uint8_t* chain) {
        return aes::decrypt_cbc(p, p, n, chain, &ks);
    });
}

void expand_enc_key_bench(benchmark::State& state) {
    aes::enc_schedule ks;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            aes::expand_enc_key(key, static_cast<unsigned>(state.range(0)), &ks));
        benchmark::ClobberMemory();
    }
}

void expand_dec_key_bench(benchmark::State& state) {
    aes::dec_schedule ks;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            aes::expand_dec_key(key, static_cast<unsigned>(state.range(0)), &ks));
        benchmark::ClobberMemory();
    }
}

// Key sizes 16, 24, 32 bytes crossed with every path (those this processor lacks are skipped).
void key_sizes_and_paths(benchmark::internal::Benchmark* b) {
    b->ArgNames({"key", "path"});
    for (aes::aes_path path : all_aes_paths)
        for (int len : {16, 24, 32}) b->Args({len, static_cast<int>(path)});
}

}  // namespace

BENCHMARK(encrypt_block_bench)->Apply(key_sizes_and_paths);
BENCHMARK(decrypt_block_bench)->Apply(key_sizes_and_paths);
BENCHMARK(ecb_encrypt_bench)->Apply(key_sizes_and_paths);
BENCHMARK(ecb_decrypt_bench)->Apply(key_sizes_and_paths);
BENCHMARK(cbc_encrypt_bench)->Apply(key_sizes_and_paths);
BENCHMARK(cbc_decrypt_bench)->Apply(key_sizes_and_paths);
BENCHMARK(expand_enc_key_bench)->Arg(16)->Arg(24)->Arg(32);
BENCHMARK(expand_dec_key_bench)->Arg(16)->Arg(24)->Arg(32);
