// TLV command interpreter of the reader application and its replies.
#pragma once
#include <cstdint>

#include "zelktcp/zelktcp_wire.h"

// Replies and tag events fit a secured block in every session.
constexpr uint8_t reply_payload_limit = ZELKTCP_SECURED_DATA_MAX;

// Walks the `length` payload bytes of one host data block and executes each TLV in turn, writing its
// "# T=" trace line first; `admin` nonzero when the block came from an administrator session. A TLV cut
// by the end of the payload ends the walk silently. An accepted reset command marks the reader with
// reset_pending and ends the walk: nothing after it in the block is executed.
void tlv_execute(const uint8_t *payload, uint8_t length, uint32_t admin);

// Queues one I-Block holding the TLV tag, value_length, value (null: empty) on the outbound_queue while
// host_link_state is 2 or 3; false when refused (payload above reply_payload_limit, host absent, queue
// full), silently.
bool push_reply_tlv(uint8_t value_length, const uint8_t *value, uint8_t tag);

// The same with the two-byte tag tag1, tag2.
bool push_reply_tlv2(uint8_t value_length, const uint8_t *value, uint8_t tag1, uint8_t tag2);
