#include "link/nonce.h"

uint32_t nonce_lfsr;
uint32_t nonce_lcg;

void nonce_fill(uint8_t *) {}
