#include "link/secure_messaging.h"

void sm_load_key(const uint8_t *) {}
bool sm_encrypt_payload(const uint8_t *, link_block &, uint8_t *) { return true; }
bool sm_decrypt_payload(const uint8_t *, link_block &, uint8_t *) { return true; }
bool sm_pad(link_block &) { return true; }
bool sm_unpad(link_block &) { return false; }
bool sm_mac_compute(const uint8_t *, const link_block &, uint8_t *, uint32_t) { return true; }
bool sm_mac_append(link_session &, link_block &) { return true; }
bool sm_mac_verify(link_session &, link_block &) { return false; }
