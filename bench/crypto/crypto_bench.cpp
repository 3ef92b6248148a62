// ns per AES-128 block operation, key loading and secured 64-byte block: ours, then OpenSSL doing the same
// job. Run once with AES-NI masked off (OPENSSL_ia32cap, see docs/PERFORMANCE.md) and once without.
#include <benchmark/benchmark.h>
#include <cstring>
#include <openssl/aes.h>
#include <openssl/evp.h>

#include "core/link_session.h"
#include "crypto/aes128.h"
#include "link/secure_messaging.h"
#include "trace/console.h"

namespace {

const uint8_t bench_key[16] = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                               0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
const uint8_t bench_mac_key[16] = {0x6B, 0x2E, 0x91, 0x07, 0xC4, 0x5A, 0x13, 0xF8,
                                   0x3D, 0xA0, 0x76, 0xE9, 0x52, 0x1F, 0xB8, 0x44};
constexpr uint8_t secured_length = 64;
constexpr int mac_input_length = 80; // 8-byte header, 64 data bytes, 0x80 and 7 zeros
constexpr int padded_length = 80;    // 64 data bytes, 8 MAC bytes, 8 padding bytes

void ours_encrypt_block(benchmark::State &state) {
    aes_load_key(bench_key);
    uint8_t block[16] = {};
    for (auto _ : state) {
        aes_encrypt_block(block);
        benchmark::DoNotOptimize(block);
    }
}

void ours_decrypt_block(benchmark::State &state) {
    aes_load_key(bench_key);
    uint8_t block[16] = {};
    for (auto _ : state) {
        aes_decrypt_block(block);
        benchmark::DoNotOptimize(block);
    }
}

void ours_key_loading(benchmark::State &state) {
    for (auto _ : state) {
        aes_load_key(bench_key);
        benchmark::DoNotOptimize(aes_dec_round_keys);
    }
}

// sm_mac_append + sm_pad + sm_encrypt_payload, with the link trace off as a quiet reader has it.
void ours_secure_64_byte_block(benchmark::State &state) {
    const uint16_t saved_flags = trace_flags;
    trace_flags = 0;
    link_session session;
    session_reset(session);
    std::memcpy(session.mac_key, bench_mac_key, 16);
    std::memcpy(session.cipher_key, bench_key, 16);
    link_block block{};
    for (auto _ : state) {
        block.type = type_is_block_out;
        block.length = secured_length;
        const bool secured = sm_mac_append(session, block) && sm_pad(block) &&
                             sm_encrypt_payload(session.cipher_key, block, session.send_iv);
        benchmark::DoNotOptimize(secured);
        benchmark::DoNotOptimize(block);
    }
    trace_flags = saved_flags;
}

void openssl_aes_encrypt(benchmark::State &state) {
    AES_KEY key;
    AES_set_encrypt_key(bench_key, 128, &key);
    uint8_t block[16] = {};
    for (auto _ : state) {
        AES_encrypt(block, block, &key);
        benchmark::DoNotOptimize(block);
    }
}

void openssl_aes_decrypt(benchmark::State &state) {
    AES_KEY key;
    AES_set_decrypt_key(bench_key, 128, &key);
    uint8_t block[16] = {};
    for (auto _ : state) {
        AES_decrypt(block, block, &key);
        benchmark::DoNotOptimize(block);
    }
}

void openssl_aes_set_both_keys(benchmark::State &state) {
    AES_KEY encrypt_key, decrypt_key;
    for (auto _ : state) {
        AES_set_encrypt_key(bench_key, 128, &encrypt_key);
        AES_set_decrypt_key(bench_key, 128, &decrypt_key);
        benchmark::DoNotOptimize(encrypt_key);
        benchmark::DoNotOptimize(decrypt_key);
    }
}

// One 16-byte EVP_CipherUpdate on a context set up once: the vector path with AES-NI masked off, the
// hardware instructions otherwise.
void openssl_evp_ecb(benchmark::State &state, int encrypt) {
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(context, EVP_aes_128_ecb(), nullptr, bench_key, nullptr, encrypt);
    EVP_CIPHER_CTX_set_padding(context, 0);
    uint8_t block[16] = {};
    int written = 0;
    for (auto _ : state) {
        EVP_CipherUpdate(context, block, &written, block, sizeof block);
        benchmark::DoNotOptimize(block);
    }
    EVP_CIPHER_CTX_free(context);
}

void openssl_evp_ecb_encrypt(benchmark::State &state) {
    openssl_evp_ecb(state, 1);
}
void openssl_evp_ecb_decrypt(benchmark::State &state) {
    openssl_evp_ecb(state, 0);
}

// The same job through EVP: a CBC-MAC over the 80-byte MAC input under one key, then CBC encryption of
// the 80-byte padded payload under the other, each with its key set up for the call as ours does.
void openssl_evp_secure_64_byte_block(benchmark::State &state) {
    EVP_CIPHER_CTX *mac_context = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX *cipher_context = EVP_CIPHER_CTX_new();
    const uint8_t zero_iv[16] = {};
    uint8_t iv[16] = {};
    uint8_t mac_input[mac_input_length] = {};
    uint8_t payload[padded_length] = {};
    int written = 0;
    for (auto _ : state) {
        EVP_EncryptInit_ex(mac_context, EVP_aes_128_cbc(), nullptr, bench_mac_key, zero_iv);
        EVP_CIPHER_CTX_set_padding(mac_context, 0);
        EVP_EncryptUpdate(mac_context, mac_input, &written, mac_input, mac_input_length);
        std::memcpy(payload + secured_length, mac_input + mac_input_length - 16, 8);
        EVP_EncryptInit_ex(cipher_context, EVP_aes_128_cbc(), nullptr, bench_key, iv);
        EVP_CIPHER_CTX_set_padding(cipher_context, 0);
        EVP_EncryptUpdate(cipher_context, payload, &written, payload, padded_length);
        std::memcpy(iv, payload + padded_length - 16, 16);
        benchmark::DoNotOptimize(payload);
    }
    EVP_CIPHER_CTX_free(mac_context);
    EVP_CIPHER_CTX_free(cipher_context);
}

} // namespace

BENCHMARK(ours_encrypt_block);
BENCHMARK(openssl_aes_encrypt);
BENCHMARK(openssl_evp_ecb_encrypt);
BENCHMARK(ours_decrypt_block);
BENCHMARK(openssl_aes_decrypt);
BENCHMARK(openssl_evp_ecb_decrypt);
BENCHMARK(ours_key_loading);
BENCHMARK(openssl_aes_set_both_keys);
BENCHMARK(ours_secure_64_byte_block);
BENCHMARK(openssl_evp_secure_64_byte_block);

BENCHMARK_MAIN();
