// Byte order of 32-bit words taken from or written to byte strings, without pointer casts.
#pragma once
#include <cstdint>

// The word whose most significant byte is bytes[0].
inline uint32_t load32_be(const uint8_t *bytes) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

// Writes word to bytes[0..3], most significant byte first.
inline void store32_be(uint8_t *bytes, uint32_t word) {
    bytes[0] = static_cast<uint8_t>(word >> 24);
    bytes[1] = static_cast<uint8_t>(word >> 16);
    bytes[2] = static_cast<uint8_t>(word >> 8);
    bytes[3] = static_cast<uint8_t>(word);
}

// Writes word to bytes[0..3], least significant byte first.
inline void store32_le(uint8_t *bytes, uint32_t word) {
    bytes[0] = static_cast<uint8_t>(word);
    bytes[1] = static_cast<uint8_t>(word >> 8);
    bytes[2] = static_cast<uint8_t>(word >> 16);
    bytes[3] = static_cast<uint8_t>(word >> 24);
}
