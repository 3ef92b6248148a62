#include "app/outbound.h"

#include <vector>

#include "app_fixture.h"
#include "core/block_queue.h"

namespace {

// The replies and events of the loaded reader, pushed while its host is present unless a case says not.
class outbound_test : public app_test {
  protected:
    void SetUp() override {
        app_test::SetUp();
        working_set.host_link_state = host_present;
    }
};

// A block whose type and first payload byte name it, so the order can be read back.
link_block numbered_block(uint8_t number) {
    link_block block{};
    block.type = 0x00; // I-Block
    block.length = 1;
    block.payload[0] = number;
    return block;
}

struct host_link_case {
    const char *name;
    uint8_t host_link_state;
    bool queued;
};

const host_link_case host_link_cases[] = {
    {"no host heard", 0, false}, {"state 1 is not stored, refused", 1, false}, {"state 2", 2, true},
    {"host present", 3, true},   {"state 4 is not stored, refused", 4, false},
};

TEST_F(outbound_test, push_outbound_block_queues_only_while_the_host_link_state_is_2_or_3) {
    for (const host_link_case &c : host_link_cases) {
        SCOPED_TRACE(c.name);
        working_set.host_link_state = static_cast<host_link>(c.host_link_state);
        EXPECT_EQ(push_outbound_block(numbered_block(9)), c.queued);
        EXPECT_EQ(queue_count(working_set.outbound_queue), c.queued ? 1 : 0);
        take_outbound();
    }
}

TEST_F(outbound_test, push_outbound_block_refuses_when_the_outbound_queue_is_full) {
    for (uint8_t number : {1, 2, 3, 4})
        EXPECT_TRUE(push_outbound_block(numbered_block(number)));
    EXPECT_FALSE(push_outbound_block(numbered_block(5)));
}

TEST_F(outbound_test, reply_values_are_limited_to_a_64_byte_payload) {
    const std::vector<uint8_t> value(62, 0xA5);
    EXPECT_TRUE(push_reply_tlv(62, value.data(), 0x42)) << "62 bytes with a one-byte tag fit";
    EXPECT_FALSE(push_reply_tlv(63, value.data(), 0x42)) << "63 bytes with a one-byte tag exceed 64";
    EXPECT_TRUE(push_reply_tlv2(61, value.data(), 0xB0, 0x00)) << "61 bytes with a two-byte tag fit";
    EXPECT_FALSE(push_reply_tlv2(62, value.data(), 0xB0, 0x00)) << "62 bytes with a two-byte tag exceed 64";
    const std::vector<link_block> replies = take_outbound();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].length, 64);
    EXPECT_EQ(replies[0].payload[0], 0x42);
    EXPECT_EQ(replies[0].payload[1], 62);
    EXPECT_EQ(replies[0].payload[63], 0xA5);
    EXPECT_EQ(replies[1].length, 64);
    EXPECT_EQ(payload_hex(replies[1]).substr(0, 8), "B0 00 3D");
}

TEST_F(outbound_test, a_null_value_is_an_empty_value) {
    EXPECT_TRUE(push_reply_tlv(9, nullptr, 0x05));
    EXPECT_TRUE(push_reply_tlv2(200, nullptr, 0xB1, 0x00)) << "the length of a null value does not count";
    EXPECT_EQ(payloads_hex(take_outbound()), "05 00 | B1 00 00");
}

TEST_F(outbound_test, a_full_outbound_queue_refuses_the_reply) {
    for (int i = 0; i < outbound_capacity; ++i)
        ASSERT_TRUE(push_reply_tlv(0, nullptr, 0x01));
    EXPECT_FALSE(push_reply_tlv(0, nullptr, 0x02));
    EXPECT_EQ(queue_count(working_set.outbound_queue), outbound_capacity);
}

} // namespace
