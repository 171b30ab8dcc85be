// SPDX-License-Identifier: MIT
// Runs one group of secret-handling functions on one AES path with every secret byte marked
// undefined for valgrind's memcheck, which then reports each branch taken and each address formed
// from them. Natively the marks do nothing. Usage: constant_time_probe PATH PART, PATH an AES
// path's name, PART one of the parts below; exit 0 when the part ran with the expected results,
// 2 when this processor lacks the path, 1 on a wrong result or bad usage.
//
// Only the secrets are marked: key bytes, round keys, key text, blocks and chaining values. Block
// counts, key and text lengths and the round tag (low byte of last_rk_offset) stay defined: the
// functions may branch on those.
#include <valgrind/memcheck.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "aes/aes.h"
#include "ostrel/transform.h"
#include "tests/support/aes_path_name.h"
#include "varnix/key_text.h"
#include "varnix/stream.h"

namespace {

using std::uint8_t;

void mark_secret(const void* p, std::size_t n) {
    (void)VALGRIND_MAKE_MEM_UNDEFINED(p, n);
}

// A result that is public by design (a verdict on the key, a block count): told to memcheck so
// the probe's own check of it is not reported.
template <typename T>
T declassify(T value) {
    (void)VALGRIND_MAKE_MEM_DEFINED(&value, sizeof value);
    return value;
}

bool fail(const char* what) {
    std::fprintf(stderr, "wrong result: %s\n", what);
    return false;
}

// Varied bytes, the same in every run.
void fill(uint8_t* p, std::size_t n, unsigned seed) {
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed * 131 + i * 29 + (i >> 3));
}

const unsigned key_lengths[] = {16, 24, 32};

// Both schedules of every key size from a secret key.
bool run_schedules() {
    for (unsigned len : key_lengths) {
        uint8_t key[32];
        fill(key, sizeof key, len);
        mark_secret(key, sizeof key);
        aes::enc_schedule enc;
        aes::dec_schedule dec;
        if (declassify(aes::expand_enc_key(key, len, &enc)) != 0) return fail("expand_enc_key");
        if (declassify(aes::expand_dec_key(key, len, &dec)) != 0) return fail("expand_dec_key");
        // The tag is written from the length alone.
        if (enc.last_rk_offset != 16 * (len / 4 + 6)) return fail("enc round tag");
        if (dec.last_rk_offset != enc.last_rk_offset) return fail("dec round tag");
    }
    return true;
}

// Schedules built from a public key, then their round keys marked, so only the block functions'
// own handling of them is checked.
struct secret_schedules {
    aes::enc_schedule enc;
    aes::dec_schedule dec;
    explicit secret_schedules(unsigned len) {
        uint8_t key[32];
        fill(key, sizeof key, len + 7);
        (void)aes::expand_enc_key(key, len, &enc);
        (void)aes::expand_dec_key(key, len, &dec);
        mark_secret(enc.round_keys, sizeof enc.round_keys);
        mark_secret(dec.round_keys, sizeof dec.round_keys);
    }
};

// More than a wide group of every path (16 blocks) and a remainder after two.
constexpr std::size_t probe_blocks = 37;

struct secret_data {
    uint8_t in[16 * probe_blocks];
    uint8_t out[16 * probe_blocks];
    uint8_t chain[16];
    explicit secret_data(unsigned seed) {
        fill(in, sizeof in, seed);
        fill(chain, sizeof chain, seed + 1);
        mark_secret(in, sizeof in);
        mark_secret(chain, sizeof chain);
    }
};

// Each call's status depends on the round tag alone, so it may be branched on as it is.
bool run_blocks() {
    for (unsigned len : key_lengths) {
        const secret_schedules ks(len);
        secret_data d(len);
        if (aes::encrypt_block(d.in, d.out, &ks.enc) != 0) return fail("encrypt_block");
        if (aes::decrypt_block(d.in, d.out, &ks.dec) != 0) return fail("decrypt_block");
        // In place too, as ostrel's last blocks run.
        if (aes::encrypt_block(d.in, d.in, &ks.enc) != 0) return fail("encrypt_block in place");
        if (aes::decrypt_block(d.in, d.in, &ks.dec) != 0) return fail("decrypt_block in place");
    }
    return true;
}

bool run_ecb() {
    for (unsigned len : key_lengths) {
        const secret_schedules ks(len);
        secret_data d(len);
        for (std::size_t n : {std::size_t{1}, probe_blocks}) {
            if (aes::encrypt_blocks(d.in, d.out, n, &ks.enc) != 0) return fail("encrypt_blocks");
            if (aes::decrypt_blocks(d.in, d.out, n, &ks.dec) != 0) return fail("decrypt_blocks");
        }
    }
    return true;
}

bool run_cbc() {
    for (unsigned len : key_lengths) {
        const secret_schedules ks(len);
        secret_data d(len);
        for (std::size_t n : {std::size_t{1}, probe_blocks}) {
            if (aes::encrypt_cbc(d.in, d.out, n, d.chain, &ks.enc) != 0) return fail("encrypt_cbc");
            if (aes::decrypt_cbc(d.in, d.out, n, d.chain, &ks.dec) != 0) return fail("decrypt_cbc");
        }
    }
    return true;
}

// varnix's hexadecimal key and ostrel's key text. Their lengths are public (they are the key's
// size); the characters are not, and neither is where a bad one sits.
bool run_key_text() {
    const std::string hex = "00112233445566778899aAbBcCdDeEfF0123456789ABCDEFfedcba9876543210";
    struct row {
        std::string text;
        int result;
    };
    const row rows[] = {
        {hex.substr(0, 32), 16},
        {hex.substr(0, 48), 24},
        {hex, 32},
        {hex.substr(0, 20) + "g" + hex.substr(0, 11), VARNIX_NOT_HEX},
        {hex + "0", VARNIX_KEY_TOO_LONG},
    };
    for (const row& r : rows) {
        std::string text = r.text;
        mark_secret(text.data(), text.size());
        uint8_t key[32];
        if (declassify(parse_key(text.data(), text.size(), key)) != r.result) {
            return fail("parse_key");
        }
    }

    std::string phrase = "correct horse battery staple";
    for (std::size_t length : {std::size_t{0}, std::size_t{5}, phrase.size()}) {
        mark_secret(phrase.data(), phrase.size());
        uint8_t key[ostrel_key_len];
        prepare_key(phrase.data(), length, key);
        // Through memcheck's eyes: the copied bytes stay secret, the fill is public zeros.
        for (std::size_t i = length; i < ostrel_key_len; ++i)
            if (key[i] != 0) return fail("prepare_key fill");
    }
    return true;
}

// A comparison that stops at the first difference, the textbook timing leak and a branch on key
// bytes, where the table path leaks through addresses: shows that memcheck reports a branch too.
[[gnu::noinline]] bool leaky_equal(const uint8_t* a, const uint8_t* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

bool run_branch_fixture() {
    uint8_t key[16];
    uint8_t guess[16];
    fill(key, sizeof key, 3);
    fill(guess, sizeof guess, 3);
    mark_secret(key, sizeof key);
    return declassify(leaky_equal(key, guess, sizeof key));
}

struct part {
    const char* name;
    bool (*run)();
};

const part parts[] = {
    {"schedules", run_schedules},
    {"blocks", run_blocks},
    {"ecb", run_ecb},
    {"cbc", run_cbc},
    {"key_text", run_key_text},
    {"branch_fixture", run_branch_fixture},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: constant_time_probe PATH PART\n");
        return 1;
    }
    const aes::aes_path* path = nullptr;
    for (const aes::aes_path& p : all_aes_paths)
        if (std::strcmp(aes_path_name(p), argv[1]) == 0) path = &p;
    const part* chosen = nullptr;
    for (const part& p : parts)
        if (std::strcmp(p.name, argv[2]) == 0) chosen = &p;
    if (path == nullptr || chosen == nullptr) {
        std::fprintf(stderr, "constant_time_probe: unknown path or part\n");
        return 1;
    }
    if (aes::select_aes_path(*path) != 0) return 2;
    return chosen->run() ? 0 : 1;
}
