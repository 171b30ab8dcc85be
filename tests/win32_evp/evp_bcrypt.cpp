// SPDX-License-Identifier: MIT
// The tests' AES oracle on Windows: libcrypto's cipher calls (see openssl/evp.h here) carried out
// by CNG, whose AES is the system's and shares no code with ours.
#include <windows.h>

#include "openssl/evp.h"
// Included after windows.h, which it needs.
#include <bcrypt.h>

#include <cstring>
#include <cwchar>

// Describes one cipher by key size and mode. The instances are the constants below, handed out by
// address, so a caller never frees one and the pointer stays valid for the whole run.
struct evp_cipher_st {
    ULONG key_len;  // bytes
    bool cbc;
};

// State carried from one call to the next. It owns the two CNG handles, which drop_key releases;
// cipher is only borrowed.
struct evp_cipher_ctx_st {
    const EVP_CIPHER* cipher = nullptr;
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_KEY_HANDLE key = nullptr;
    bool encrypt = true;
    bool padding = true;
    UCHAR iv[16] = {};  // CNG writes the chaining value back here after each call
    // Input that does not yet fill a block. After a successful update pending_len is 0 to 15.
    UCHAR pending[16] = {};
    int pending_len = 0;
};

namespace {

// AES has 16-byte blocks at each key length, and the CBC IV has the same size.
constexpr int block = 16;

// clang-format off
constexpr EVP_CIPHER aes_128_ecb{16, false};
constexpr EVP_CIPHER aes_192_ecb{24, false};
constexpr EVP_CIPHER aes_256_ecb{32, false};
constexpr EVP_CIPHER aes_128_cbc{16, true};
constexpr EVP_CIPHER aes_192_cbc{24, true};
constexpr EVP_CIPHER aes_256_cbc{32, true};
// clang-format on

bool succeeded(NTSTATUS status) {
    // NTSTATUS success and informational codes are zero or positive; warnings and errors are
    // negative.
    return status >= 0;
}

// The key goes before the provider it was made from. Nulling both handles lets this run again on
// the same context, as happens when init gets a new cipher and a key together.
void drop_key(EVP_CIPHER_CTX* ctx) {
    if (ctx->key != nullptr) BCryptDestroyKey(ctx->key);
    if (ctx->alg != nullptr) BCryptCloseAlgorithmProvider(ctx->alg, 0);
    ctx->key = nullptr;
    ctx->alg = nullptr;
}

bool make_key(EVP_CIPHER_CTX* ctx, const unsigned char* key) {
    drop_key(ctx);
    const wchar_t* mode = ctx->cipher->cbc ? BCRYPT_CHAIN_MODE_CBC : BCRYPT_CHAIN_MODE_ECB;
    // The property size is in bytes and counts the terminator: "ChainingModeCBC" has 15
    // characters, so 16 * 2 = 32.
    const ULONG mode_size = static_cast<ULONG>((std::wcslen(mode) + 1) * sizeof(wchar_t));
    // The mode is set on the provider before the key is generated, because the key takes over the
    // provider's mode at that point.
    if (!succeeded(BCryptOpenAlgorithmProvider(&ctx->alg, BCRYPT_AES_ALGORITHM, nullptr, 0)) ||
        !succeeded(BCryptSetProperty(ctx->alg, BCRYPT_CHAINING_MODE,
                                     reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(mode)),
                                     mode_size, 0)) ||
        !succeeded(BCryptGenerateSymmetricKey(ctx->alg, &ctx->key, nullptr, 0,
                                              const_cast<PUCHAR>(key), ctx->cipher->key_len, 0))) {
        // A failure halfway may leave the provider open, so release whatever was made; a null key
        // then makes later updates fail.
        drop_key(ctx);
        return false;
    }
    return true;
}

// n is a multiple of the block size; in and out may be the same.
bool crypt_blocks(EVP_CIPHER_CTX* ctx, const unsigned char* in, int n, unsigned char* out) {
    // An update that brings less than a whole block arrives here with n = 0 and still counts as
    // success.
    if (n == 0) return true;
    // CBC passes the context's own IV buffer, so a message split over several updates chains on
    // correctly. ECB takes no IV.
    PUCHAR iv = ctx->cipher->cbc ? ctx->iv : nullptr;
    const ULONG iv_len = ctx->cipher->cbc ? block : 0;
    ULONG done = 0;
    const NTSTATUS status =
        ctx->encrypt ? BCryptEncrypt(ctx->key, const_cast<PUCHAR>(in), static_cast<ULONG>(n),
                                     nullptr, iv, iv_len, out, static_cast<ULONG>(n), &done, 0)
                     : BCryptDecrypt(ctx->key, const_cast<PUCHAR>(in), static_cast<ULONG>(n),
                                     nullptr, iv, iv_len, out, static_cast<ULONG>(n), &done, 0);
    return succeeded(status) && done == static_cast<ULONG>(n);
}

}  // namespace

const EVP_CIPHER* EVP_aes_128_ecb() {
    return &aes_128_ecb;
}
const EVP_CIPHER* EVP_aes_192_ecb() {
    return &aes_192_ecb;
}
const EVP_CIPHER* EVP_aes_256_ecb() {
    return &aes_256_ecb;
}
const EVP_CIPHER* EVP_aes_128_cbc() {
    return &aes_128_cbc;
}
const EVP_CIPHER* EVP_aes_192_cbc() {
    return &aes_192_cbc;
}
const EVP_CIPHER* EVP_aes_256_cbc() {
    return &aes_256_cbc;
}

EVP_CIPHER_CTX* EVP_CIPHER_CTX_new() {
    return new EVP_CIPHER_CTX;
}

void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* ctx) {
    if (ctx == nullptr) return;
    drop_key(ctx);
    delete ctx;
}

// Only records the flag; update and final are where it is checked.
int EVP_CIPHER_CTX_set_padding(EVP_CIPHER_CTX* ctx, int pad) {
    ctx->padding = pad != 0;
    return 1;
}

int EVP_CipherInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE*,
                      const unsigned char* key, const unsigned char* iv, int enc) {
    if (enc != -1) ctx->encrypt = enc != 0;
    if (cipher != nullptr) {
        // The old key was built for the old cipher's mode and length. If this call brings no key,
        // the context stays keyless and updates fail until one is set.
        drop_key(ctx);
        ctx->cipher = cipher;
    }
    if (ctx->cipher == nullptr) return 0;
    if (iv != nullptr) std::memcpy(ctx->iv, iv, block);
    // Starting again discards a partial block left from an earlier message.
    ctx->pending_len = 0;
    if (key != nullptr && !make_key(ctx, key)) return 0;
    return 1;
}

int EVP_EncryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* engine,
                       const unsigned char* key, const unsigned char* iv) {
    return EVP_CipherInit_ex(ctx, cipher, engine, key, iv, 1);
}

int EVP_DecryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* engine,
                       const unsigned char* key, const unsigned char* iv) {
    return EVP_CipherInit_ex(ctx, cipher, engine, key, iv, 0);
}

int EVP_CipherUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in,
                     int inl) {
    *outl = 0;
    // Padding is not provided here: a test that relies on it fails instead of passing wrongly.
    if (ctx->key == nullptr || ctx->padding || inl < 0) return 0;
    int written = 0;
    // Top up the held block first. With 5 bytes held and 30 coming in, 11 complete a block, 16 of
    // the other 19 are ciphered directly and 3 are held, so *outl is 32.
    if (ctx->pending_len > 0) {
        const int take = inl < block - ctx->pending_len ? inl : block - ctx->pending_len;
        std::memcpy(ctx->pending + ctx->pending_len, in, static_cast<size_t>(take));
        ctx->pending_len += take;
        in += take;
        inl -= take;
        // Still short of a block: success with *outl at 0.
        if (ctx->pending_len < block) return 1;
        if (!crypt_blocks(ctx, ctx->pending, block, out)) return 0;
        ctx->pending_len = 0;
        written = block;
    }
    const int whole = inl / block * block;
    if (!crypt_blocks(ctx, in, whole, out + written)) return 0;
    written += whole;
    ctx->pending_len = inl - whole;
    std::memcpy(ctx->pending, in + whole, static_cast<size_t>(ctx->pending_len));
    *outl = written;
    return 1;
}

int EVP_EncryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in,
                      int inl) {
    // A context set up for the other direction is refused before *outl is written.
    return ctx->encrypt ? EVP_CipherUpdate(ctx, out, outl, in, inl) : 0;
}

int EVP_DecryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in,
                      int inl) {
    return ctx->encrypt ? 0 : EVP_CipherUpdate(ctx, out, outl, in, inl);
}

int EVP_CipherFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char*, int* outl) {
    *outl = 0;
    // Without padding there is no last block to produce, so the input's total length must have
    // been a multiple of 16.
    if (ctx->key == nullptr || ctx->padding || ctx->pending_len != 0) return 0;
    return 1;
}

int EVP_EncryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl) {
    return ctx->encrypt ? EVP_CipherFinal_ex(ctx, out, outl) : 0;
}

int EVP_DecryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl) {
    return ctx->encrypt ? 0 : EVP_CipherFinal_ex(ctx, out, outl);
}
