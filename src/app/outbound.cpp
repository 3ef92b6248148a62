#include "app/outbound.h"

#include <cstring>

#include "core/block_queue.h"
#include "core/context_switch.h"
#include "core/reader_context.h"

namespace {

// The value below host_present: never stored, but blocks are pushed at it as at host_present.
constexpr uint8_t host_link_below_present = host_present - 1;

bool host_takes_blocks(uint8_t state) {
    return state == host_present || state == host_link_below_present;
}

bool push_reply(const uint8_t *tag, uint8_t tag_length, uint8_t value_length, const uint8_t *value) {
    if (value == nullptr) value_length = 0;
    const uint32_t payload_length = tag_length + 1u + value_length;
    if (payload_length > reply_payload_limit) return false;
    link_block block{};
    block.type = kind_i_block;
    block.length = static_cast<uint8_t>(payload_length);
    std::memcpy(block.payload, tag, tag_length);
    block.payload[tag_length] = value_length;
    if (value_length != 0) std::memcpy(block.payload + tag_length + 1, value, value_length);
    return push_outbound_block(block);
}

} // namespace

bool push_outbound_block(const link_block &block) {
    ZELKTCP_CHECK_RULE(in_reader_context(), reader_logic_rule);
    if (!host_takes_blocks(working_set.host_link_state)) return false;
    return queue_push(working_set.outbound_queue, block);
}

bool push_reply_tlv(uint8_t value_length, const uint8_t *value, uint8_t tag) {
    const uint8_t tags[] = {tag};
    return push_reply(tags, sizeof tags, value_length, value);
}

bool push_reply_tlv2(uint8_t value_length, const uint8_t *value, uint8_t tag1, uint8_t tag2) {
    const uint8_t tags[] = {tag1, tag2};
    return push_reply(tags, sizeof tags, value_length, value);
}
