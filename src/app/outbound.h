// The loaded reader's blocks for its host: command replies and tag events, queued only while the host
// counts as present.
#pragma once
#include <cstdint>

#include "core/link_block.h"
#include "zelktcp/zelktcp_wire.h"

constexpr uint8_t reply_payload_limit = ZELKTCP_SECURED_DATA_MAX;

// Pushes to the loaded reader's outbound_queue, only while its host counts as present (host_link_state 2
// or 3); false otherwise or when the queue is full.
bool push_outbound_block(const link_block &block);

// Queues one I-Block holding the TLV tag, value_length, value (null: empty) on the outbound_queue while
// host_link_state is 2 or 3; false when refused (payload above reply_payload_limit, host absent, queue
// full), silently.
bool push_reply_tlv(uint8_t value_length, const uint8_t *value, uint8_t tag);

// The same with the two-byte tag tag1, tag2.
bool push_reply_tlv2(uint8_t value_length, const uint8_t *value, uint8_t tag1, uint8_t tag2);
