// The block record that every queue carries and every frame becomes or comes from.
#pragma once
#include <cstdint>

#include "zelktcp/zelktcp_wire.h"

constexpr uint8_t block_payload_capacity = 82;                     // room in the record
constexpr uint8_t frame_payload_limit = ZELKTCP_FRAME_PAYLOAD_MAX; // longest payload a frame carries
constexpr uint8_t frame_length_limit = ZELKTCP_FRAME_LENGTH_MAX;   // frame length byte of the longest frame
constexpr uint8_t secured_data_limit = ZELKTCP_SECURED_DATA_MAX;   // longest data a secured block can carry

constexpr uint16_t receive_limit = 256; // most bytes one receive of the host connection takes

// Block type byte: bit 7 direction (1 reader to host), bits 6-4 kind, bits 3-0 key number or carried over.
constexpr uint8_t block_direction_bit = ZELKTCP_TYPE_DIRECTION_BIT;
constexpr uint8_t block_kind_mask = ZELKTCP_TYPE_KIND_MASK;
constexpr uint8_t block_low_nibble = ZELKTCP_TYPE_LOW_NIBBLE;

enum block_kind : uint8_t {
    kind_i_block = ZELKTCP_KIND_I_BLOCK,
    kind_is_block = ZELKTCP_KIND_IS_BLOCK,
    kind_helo_ok = ZELKTCP_KIND_HELO_OK,
    kind_helo_auth = ZELKTCP_KIND_HELO_AUTH,
};

// Reader-to-host type bytes the reader itself builds: C0, F0, 80, A0.
constexpr uint8_t type_helo = ZELKTCP_TYPE_DIRECTION_BIT | ZELKTCP_KIND_HELO;
constexpr uint8_t type_helo_auth_answer = ZELKTCP_TYPE_DIRECTION_BIT | ZELKTCP_KIND_HELO_AUTH;
constexpr uint8_t type_i_block_out = ZELKTCP_TYPE_DIRECTION_BIT | ZELKTCP_KIND_I_BLOCK;
constexpr uint8_t type_is_block_out = ZELKTCP_TYPE_DIRECTION_BIT | ZELKTCP_KIND_IS_BLOCK;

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
