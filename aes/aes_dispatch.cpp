// SPDX-License-Identifier: MIT
// The public block functions and bulk modes: the round-tag check, then the path in use, chosen
// once from the processor's features, AES_PATH and AES_PORTABLE, or by select_aes_path.
//
// The choice decides more than speed: the instruction paths and the constant-time path run in a
// time independent of key and data, while the portable path's table lookups leak cache timing
// (see aes.cpp). It runs only when AES_PATH or AES_PORTABLE asks for it.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "aes/aes.h"
#include "aes/aes_impl.h"
#include "platform/cpu_features.h"
#include "platform/secure_wipe.h"

namespace varnix_ostrel::aes {

namespace {

using detail::aes_impl;
using std::size_t;
using std::uint8_t;

// The entry points of each path, null where the processor or the build lacks the instructions.
const aes_impl* const* impl_table() {
    static const aes_impl* const table[6] = {
        &detail::portable_impl,
        platform::detect_cpu_features().aes ? detail::aesni_impl() : nullptr,
        platform::detect_cpu_features().vaes ? detail::vaes_impl() : nullptr,
        platform::detect_cpu_features().arm_aes ? detail::armv8_impl() : nullptr,
        &detail::bitsliced_impl,
        platform::detect_cpu_features().byte_shuffle ? detail::vector_permute_impl() : nullptr,
    };
    return table;
}

int index_of(aes_path path) {
    return static_cast<int>(path);
}

// The name AES_PATH gives the kind of path.
const char* aes_path_kind(aes_path path) {
    switch (path) {
        case aes_path::portable:
            return "table";
        case aes_path::bitsliced:
        case aes_path::vector_permute:
            return "constant-time";
        default:
            return "hardware";
    }
}

void report_rejection(const char* wanted, const detail::aes_path_choice& choice) {
    if (choice.rejected == detail::aes_path_rejection::none) return;
    const char* why = choice.rejected == detail::aes_path_rejection::unknown
                          ? "is not hardware, constant-time or table"
                          : "is not available on this processor";
    std::fprintf(stderr, "AES_PATH=%s %s; using %s\n", wanted, why, aes_path_kind(choice.path));
}

// The path in use as an index into impl_table, -1 until the first call settles it. The table never
// changes once built, so a relaxed load of the index is enough.
std::atomic<int> current_path{-1};

// The path in use; the first call of the process makes the first choice, once, whichever thread
// it runs on. select_aes_path calls this before it stores, so the first choice never overwrites a
// selection.
int settled_path() {
    const int path = current_path.load(std::memory_order_relaxed);
    if (path >= 0) return path;
    static const bool settled = [] {
        const aes_impl* const* table = impl_table();
        const char* wanted = std::getenv("AES_PATH");
        const detail::aes_path_choice first = detail::choose_aes_path(
            wanted, std::getenv("AES_PORTABLE"), table[index_of(aes_path::aesni)] != nullptr,
            table[index_of(aes_path::vaes)] != nullptr, table[index_of(aes_path::armv8)] != nullptr,
            table[index_of(aes_path::vector_permute)] != nullptr);
        report_rejection(wanted, first);
        current_path.store(index_of(first.path), std::memory_order_relaxed);
        return true;
    }();
    (void)settled;
    return current_path.load(std::memory_order_relaxed);
}

const aes_impl& impl() {
    return *impl_table()[settled_path()];
}

// The round count for a tag of 160, 192 or 224 (low byte of last_rk_offset); 0 for any other.
int rounds_for(std::uint32_t last_rk_offset) {
    switch (last_rk_offset & 0xFF) {
        case 160:
            return 10;
        case 192:
            return 12;
        case 224:
            return 14;
        default:
            return 0;
    }
}

// The stack an AES call may have used below its caller, wiped when it returns: the compiler's
// spills there hold round keys and blocks, out of reach of the wipes of named key copies. The
// deepest bulk calls use about 1.2 KiB (VAES CBC decryption, 64-bit), 0.7 KiB in 32-bit code and
// 2 KiB under the sanitizers; a portable lone block 200 bytes, 720 under the sanitizers. Once a
// call, the wipe costs under 1% of a 64 KiB bulk call on AES-NI; a portable lone block, used only
// for a file's last blocks, takes about a sixth longer.
constexpr std::size_t bulk_call_stack = 4096;
constexpr std::size_t lone_block_stack = 1024;

void wipe_after_block(const aes_impl& path) {
    if (path.lone_block_uses_stack) platform::wipe_stack_below(lone_block_stack);
}

// ---- Key schedules ----
//
// Built by the path in use, so that an instruction path makes no table lookup on the key; every
// path builds the same words, so a schedule serves them all. A path without builders of its own
// uses the table's. Wiped below once a schedule, whatever the builder spills.
constexpr std::size_t key_schedule_stack = 1024;

template <typename Schedule>
int build_schedule(const uint8_t* key, Schedule* ks, int nr, bool decrypt) {
    const aes_impl& path = impl();
    const aes_impl& builder = (decrypt ? path.expand_dec_key : path.expand_enc_key) != nullptr
                                  ? path
                                  : detail::portable_impl;
    (decrypt ? builder.expand_dec_key : builder.expand_enc_key)(key, ks->round_keys, nr);
    ks->last_rk_offset = static_cast<std::uint32_t>(16 * nr);
    platform::wipe_stack_below(key_schedule_stack);
    return 0;
}

}  // namespace

int expand_enc_key_128(const uint8_t* key, enc_schedule* ks) {
    return build_schedule(key, ks, 10, false);
}

int expand_enc_key_192(const uint8_t* key, enc_schedule* ks) {
    return build_schedule(key, ks, 12, false);
}

int expand_enc_key_256(const uint8_t* key, enc_schedule* ks) {
    return build_schedule(key, ks, 14, false);
}

int expand_dec_key_128(const uint8_t* key, dec_schedule* ks) {
    return build_schedule(key, ks, 10, true);
}

int expand_dec_key_192(const uint8_t* key, dec_schedule* ks) {
    return build_schedule(key, ks, 12, true);
}

int expand_dec_key_256(const uint8_t* key, dec_schedule* ks) {
    return build_schedule(key, ks, 14, true);
}

int expand_enc_key(const uint8_t* key, unsigned key_len, enc_schedule* ks) {
    switch (key_len) {
        case 16:
        case 128:
            return expand_enc_key_128(key, ks);
        case 24:
        case 192:
            return expand_enc_key_192(key, ks);
        case 32:
        case 256:
            return expand_enc_key_256(key, ks);
        default:
            return -1;
    }
}

int expand_dec_key(const uint8_t* key, unsigned key_len, dec_schedule* ks) {
    switch (key_len) {
        case 16:
        case 128:
            return expand_dec_key_128(key, ks);
        case 24:
        case 192:
            return expand_dec_key_192(key, ks);
        case 32:
        case 256:
            return expand_dec_key_256(key, ks);
        default:
            return -1;
    }
}

int encrypt_block(const uint8_t* in, uint8_t* out, const enc_schedule* ks) {
    const int nr = rounds_for(ks->last_rk_offset);
    if (nr == 0) return -1;
    const aes_impl& path = impl();
    path.encrypt_block(in, out, ks->round_keys, nr);
    wipe_after_block(path);
    return 0;
}

int decrypt_block(const uint8_t* in, uint8_t* out, const dec_schedule* ks) {
    const int nr = rounds_for(ks->last_rk_offset);
    if (nr == 0) return -1;
    const aes_impl& path = impl();
    path.decrypt_block(in, out, ks->round_keys, nr);
    wipe_after_block(path);
    return 0;
}

namespace {

using blocks_fn = decltype(aes_impl::encrypt_blocks);

// 64-bit Arm lets another observer (the kernel writing the pages of ostrel's mapping back) see one
// thread's stores in an order of its own, so the in-place modes end each 512-byte sector with a
// store barrier: a later sector is never seen before an earlier one. Elsewhere program order is
// what other processors see, and a call goes through whole.
void in_sectors(blocks_fn fn, const uint8_t* in, uint8_t* out, size_t blocks,
                const uint32_t* round_keys, int nr) {
#if defined(__aarch64__)
    constexpr size_t sector_blocks = 512 / 16;
    while (blocks > 0) {
        const size_t n = blocks < sector_blocks ? blocks : sector_blocks;
        fn(in, out, n, round_keys, nr);
        __asm__ volatile("dmb ishst" ::: "memory");
        in += 16 * n;
        out += 16 * n;
        blocks -= n;
    }
#else
    fn(in, out, blocks, round_keys, nr);
#endif
}

}  // namespace

int encrypt_blocks(const uint8_t* in, uint8_t* out, size_t blocks, const enc_schedule* ks) {
    const int nr = rounds_for(ks->last_rk_offset);
    if (nr == 0) return -1;
    if (blocks == 0) return 0;
    in_sectors(impl().encrypt_blocks, in, out, blocks, ks->round_keys, nr);
    platform::wipe_stack_below(bulk_call_stack);
    return 0;
}

int decrypt_blocks(const uint8_t* in, uint8_t* out, size_t blocks, const dec_schedule* ks) {
    const int nr = rounds_for(ks->last_rk_offset);
    if (nr == 0) return -1;
    if (blocks == 0) return 0;
    in_sectors(impl().decrypt_blocks, in, out, blocks, ks->round_keys, nr);
    platform::wipe_stack_below(bulk_call_stack);
    return 0;
}

int encrypt_cbc(const uint8_t* in, uint8_t* out, size_t blocks, uint8_t chain[16],
                const enc_schedule* ks) {
    const int nr = rounds_for(ks->last_rk_offset);
    if (nr == 0) return -1;
    if (blocks == 0) return 0;
    impl().encrypt_cbc(in, out, blocks, chain, ks->round_keys, nr);
    platform::wipe_stack_below(bulk_call_stack);
    return 0;
}

int decrypt_cbc(const uint8_t* in, uint8_t* out, size_t blocks, uint8_t chain[16],
                const dec_schedule* ks) {
    const int nr = rounds_for(ks->last_rk_offset);
    if (nr == 0) return -1;
    if (blocks == 0) return 0;
    impl().decrypt_cbc(in, out, blocks, chain, ks->round_keys, nr);
    platform::wipe_stack_below(bulk_call_stack);
    return 0;
}

detail::aes_path_choice detail::choose_aes_path(const char* aes_path_value,
                                                const char* aes_portable, bool has_aesni,
                                                bool has_vaes, bool has_armv8,
                                                bool has_vector_permute) {
    const bool has_hardware = has_armv8 || has_vaes || has_aesni;
    const aes_path constant_time =
        has_vector_permute ? aes_path::vector_permute : aes_path::bitsliced;
    const aes_path fastest = has_armv8   ? aes_path::armv8
                             : has_vaes  ? aes_path::vaes
                             : has_aesni ? aes_path::aesni
                                         : constant_time;
    if (aes_path_value != nullptr && aes_path_value[0] != '\0') {
        if (std::strcmp(aes_path_value, "table") == 0) return {aes_path::portable, {}};
        if (std::strcmp(aes_path_value, "constant-time") == 0) return {constant_time, {}};
        if (std::strcmp(aes_path_value, "hardware") != 0)
            return {fastest, aes_path_rejection::unknown};
        if (!has_hardware) return {fastest, aes_path_rejection::unavailable};
        return {fastest, {}};
    }
    const bool forced =
        aes_portable != nullptr && aes_portable[0] != '\0' && std::strcmp(aes_portable, "0") != 0;
    if (forced) return {aes_path::portable, {}};
    return {fastest, {}};
}

bool is_aes_path_available(aes_path path) {
    return impl_table()[index_of(path)] != nullptr;
}

bool aes_path_shares_decryption(aes_path path) {
    return path == aes_path::portable || path == aes_path::bitsliced ||
           path == aes_path::vector_permute;
}

aes_path active_aes_path() {
    return static_cast<aes_path>(settled_path());
}

int select_aes_path(aes_path path) {
    if (!is_aes_path_available(path)) return -1;
    (void)settled_path();
    current_path.store(index_of(path), std::memory_order_relaxed);
    return 0;
}

}  // namespace varnix_ostrel::aes
