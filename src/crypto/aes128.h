// AES-128 (FIPS-197) with one library-wide key state, which only this layer writes: callers load a key
// with aes_load_key, under the library lock, before each operation that needs it. Table-driven: its table
// look-ups depend on the data, so it is not constant-time.
#pragma once
#include <cstdint>

extern uint32_t aes_enc_round_keys[44]; // round keys of the last loaded key, FIPS-197 word order
extern uint32_t aes_dec_round_keys[44]; // round keys of the equivalent inverse cipher for that key
extern uint32_t aes_round_count;        // 10 once a key was loaded, 0 before

// Loads `key` into the key state, for both directions; a null key leaves aes_round_count 0 (no key), the
// round keys as they were.
void aes_load_key(const uint8_t key[16]);

// Fills aes_enc_round_keys from a 16-byte key and returns 10; with no key returns 0 and changes nothing.
uint32_t aes_set_encrypt_key(const uint8_t *key);

// Turns a copy of the encryption round keys into those of the equivalent inverse cipher, in place;
// a round count other than 10 (0: no key) leaves them unchanged.
void aes_set_decrypt_key(uint32_t *round_keys, uint32_t round_count);

// Enciphers one 16-byte block in place with aes_enc_round_keys; left as it is while aes_round_count is
// not 10 (no key loaded).
void aes_encrypt_block(uint8_t *block);

// Deciphers one 16-byte block in place with aes_dec_round_keys; left as it is while aes_round_count is
// not 10.
void aes_decrypt_block(uint8_t *block);
