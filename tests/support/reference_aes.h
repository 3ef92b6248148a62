// OpenSSL's AES-128 as the independent reference of the cipher checks, and hex text for the expectations.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/hex_text.h"

using bytes = std::vector<uint8_t>;

// out := E(key, in) for one 16-byte block.
void reference_encrypt_block(const uint8_t *key, const uint8_t *in, uint8_t *out);

// out := D(key, in) for one 16-byte block.
void reference_decrypt_block(const uint8_t *key, const uint8_t *in, uint8_t *out);

// CBC encryption of `data` (length a multiple of 16) from chaining value `iv`.
bytes reference_cbc_encrypt(const uint8_t *key, const uint8_t *iv, const bytes &data);

// Upper-case hex pairs without separators, as the trace writes them (hex_of).
inline std::string hex(const uint8_t *data, size_t count) {
    return hex_of(data, count);
}
inline std::string hex(const bytes &data) {
    return hex_of(data);
}
