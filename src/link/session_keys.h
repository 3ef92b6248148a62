// Key derivation of the mutual authentication.
#pragma once
#include <cstdint>

// out := in rotated left by one bit as one 128-bit big-endian number; distinct buffers.
void rotate_left_1bit(const uint8_t *in, uint8_t *out);

// The session keys of the reader nonce `a` and the host nonce `b` under the authentication key `key` (K),
// which each loads into the AES state, where it stays.

// mac_key := E(K, B[7..11] | A[7..11] | (B^A)[0..4] | ZELKTCP_MAC_KEY_LABEL)
void derive_mac_key(const uint8_t *key, const uint8_t *a, const uint8_t *b, uint8_t *mac_key);

// cipher_key := E(K, B[11..15] | A[11..15] | (B^A)[4..8] | ZELKTCP_CIPHER_KEY_LABEL)
void derive_cipher_key(const uint8_t *key, const uint8_t *a, const uint8_t *b, uint8_t *cipher_key);
