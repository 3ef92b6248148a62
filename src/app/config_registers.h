// Configuration registers of one reader, held in its working set.
#pragma once
#include <cstdint>

#include "core/config_block.h"

// Writes `register_number` of the loaded reader from `value_length` bytes; registers without storage are
// ignored. One-byte registers take the first byte; 0x60 one or two; 0x71 needs two (big-endian);
// 0xA2 and 0xA3 are cleared and take up to eight.
void config_write_register(uint8_t register_number, const uint8_t *value, uint8_t value_length);

// Reloads the default registers of the loaded reader (the administrator command 0x0C).
void config_load_defaults();
