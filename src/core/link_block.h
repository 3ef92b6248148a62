// The block record that every queue carries and every frame becomes or comes from.
#pragma once
#include <cstdint>

constexpr uint8_t block_payload_capacity = 82; // room in the record
constexpr uint8_t frame_payload_limit = 80;    // longest payload a frame carries
constexpr uint8_t frame_length_limit = 82;     // frame length byte of the longest frame
constexpr uint8_t secured_data_limit = 64;     // longest data a secured block can carry
constexpr uint16_t receive_limit = 256;        // most bytes one receive of the host connection takes

// Block type byte: bit 7 direction (1 reader to host), bits 6-4 kind, bits 3-0 key number or carried over.
constexpr uint8_t block_direction_bit = 0x80;
constexpr uint8_t block_kind_mask = 0x70;
constexpr uint8_t block_low_nibble = 0x0F;

enum block_kind : uint8_t {
    kind_i_block = 0x00,
    kind_is_block = 0x20,
    kind_helo_ok = 0x50,
    kind_helo_auth = 0x70,
};

// Reader-to-host type bytes the reader itself builds.
constexpr uint8_t type_helo = 0xC0;
constexpr uint8_t type_helo_auth_answer = 0xF0;
constexpr uint8_t type_i_block_out = 0x80;
constexpr uint8_t type_is_block_out = 0xA0;

// 88 bytes: admin flag, type, payload length, payload (the first `length` bytes count).
struct link_block {
    uint32_t admin; // nonzero when the block arrived in a session opened with the administrator key
    uint8_t type;   // the type byte as on the wire
    uint8_t length; // payload length
    uint8_t payload[block_payload_capacity];
};
static_assert(sizeof(link_block) == 88, "link_block is the 88-byte queue entry");

inline uint8_t block_kind_of(uint8_t type) {
    return type & block_kind_mask;
}
