// Reader nonce generator: a 32-bit LFSR and a 32-bit LCG shared by all readers, seeded on first use.
#pragma once
#include <cstdint>

extern uint32_t nonce_lfsr; // 0: not seeded yet
extern uint32_t nonce_lcg;

// Writes 16 fresh bytes: four output words, least significant byte first. Seeds itself from the loaded
// reader's reader_id and the counter when nonce_lfsr is 0.
void nonce_fill(uint8_t *out);
