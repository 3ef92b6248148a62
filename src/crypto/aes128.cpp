#include "crypto/aes128.h"

uint32_t aes_enc_round_keys[44];
uint32_t aes_dec_round_keys[44];
uint32_t aes_round_count;

uint32_t aes_set_encrypt_key(const uint8_t *) { return 0; }
void aes_set_decrypt_key(uint32_t *, uint32_t) {}
void aes_encrypt_block(uint8_t *) {}
void aes_decrypt_block(uint8_t *) {}
