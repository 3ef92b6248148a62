#include "link/session_keys.h"

#include <cstring>

#include "crypto/aes128.h"
#include "zelktcp/zelktcp_rdr_simul.h"

namespace {

constexpr int key_size = 16;
constexpr int nonce_run = 5; // bytes taken from each nonce and from their XOR

// out := E(K, B[run..run+4] | A[run..run+4] | (B ^ A)[mix..mix+4] | label), K loaded here.
void derive_key(const uint8_t *key, const uint8_t *a, const uint8_t *b, int run, int mix, uint8_t label,
                uint8_t *out) {
    uint8_t derivation[key_size];
    std::memcpy(derivation, b + run, nonce_run);
    std::memcpy(derivation + nonce_run, a + run, nonce_run);
    for (int i = 0; i < nonce_run; ++i)
        derivation[2 * nonce_run + i] = b[mix + i] ^ a[mix + i];
    derivation[key_size - 1] = label;
    aes_load_key(key);
    aes_encrypt_block(derivation);
    std::memcpy(out, derivation, key_size);
}

} // namespace

void rotate_left_1bit(const uint8_t *in, uint8_t *out) {
    // out[i] = in[i] << 1 | in[i+1] >> 7, the top bit of in[0] wrapping round to out[15].
    for (int i = 0; i < key_size - 1; ++i)
        out[i] = static_cast<uint8_t>((in[i] << 1) | (in[i + 1] >> 7));
    out[key_size - 1] = static_cast<uint8_t>((in[key_size - 1] << 1) | (in[0] >> 7));
}

void derive_mac_key(const uint8_t *key, const uint8_t *a, const uint8_t *b, uint8_t *mac_key) {
    derive_key(key, a, b, 7, 0, ZELKTCP_MAC_KEY_LABEL, mac_key);
}

void derive_cipher_key(const uint8_t *key, const uint8_t *a, const uint8_t *b, uint8_t *cipher_key) {
    derive_key(key, a, b, 11, 4, ZELKTCP_CIPHER_KEY_LABEL, cipher_key);
}
