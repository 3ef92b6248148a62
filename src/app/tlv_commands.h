// TLV command interpreter of the reader application and its replies.
#pragma once
#include <cstdint>

constexpr uint8_t reply_payload_limit = 64;

// Walks the payload's TLVs and executes each; `admin` nonzero when the block came from an administrator
// session. A reset command marks the reader for reset and ends the walk.
void tlv_execute(const uint8_t *payload, uint8_t length, uint32_t admin);

// Queues one reply block holding the TLV tag, value_length, value (null: empty) while the host is present;
// false when refused (too long, host absent, queue full).
bool push_reply_tlv(uint8_t value_length, const uint8_t *value, uint8_t tag);

// The same with the two-byte tag tag1, tag2.
bool push_reply_tlv2(uint8_t value_length, const uint8_t *value, uint8_t tag1, uint8_t tag2);
