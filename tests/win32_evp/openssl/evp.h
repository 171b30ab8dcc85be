// SPDX-License-Identifier: MIT
// The few libcrypto cipher calls that the tests use as their AES oracle, for Windows builds that
// have no libcrypto: same names and argument order, carried out by the system's CNG (bcrypt).
// Only AES in ECB and CBC mode without padding; anything else fails (returns 0 or null).
#pragma once

struct evp_cipher_st;
struct evp_cipher_ctx_st;
struct engine_st;
typedef struct evp_cipher_st EVP_CIPHER;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct engine_st ENGINE;

const EVP_CIPHER* EVP_aes_128_ecb();
const EVP_CIPHER* EVP_aes_192_ecb();
const EVP_CIPHER* EVP_aes_256_ecb();
const EVP_CIPHER* EVP_aes_128_cbc();
const EVP_CIPHER* EVP_aes_192_cbc();
const EVP_CIPHER* EVP_aes_256_cbc();

EVP_CIPHER_CTX* EVP_CIPHER_CTX_new();
void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* ctx);
// Padding is on after the context is made, as in libcrypto; the calls below need it off.
int EVP_CIPHER_CTX_set_padding(EVP_CIPHER_CTX* ctx, int pad);

// A null cipher, key or IV keeps what an earlier call set; enc -1 keeps the direction.
int EVP_CipherInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* engine,
                      const unsigned char* key, const unsigned char* iv, int enc);
int EVP_EncryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* engine,
                       const unsigned char* key, const unsigned char* iv);
int EVP_DecryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* engine,
                       const unsigned char* key, const unsigned char* iv);

// Writes every whole block of the input so far to out and keeps the rest for the next call.
int EVP_CipherUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in,
                     int inl);
int EVP_EncryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in,
                      int inl);
int EVP_DecryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in,
                      int inl);

// Writes nothing; fails when a partial block is left over.
int EVP_CipherFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl);
int EVP_EncryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl);
int EVP_DecryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl);
