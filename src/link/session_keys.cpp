#include "link/session_keys.h"

void rotate_left_1bit(const uint8_t *, uint8_t *) {}
void derive_mac_key(const uint8_t *, const uint8_t *, uint8_t *) {}
void derive_cipher_key(const uint8_t *, const uint8_t *, uint8_t *) {}
