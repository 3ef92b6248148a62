#include "core/block_queue.h"

#include <gtest/gtest.h>

namespace {

// A block whose type and first payload byte name it, so the order can be read back.
link_block numbered_block(uint8_t number) {
    // The empty braces give the remaining fields the same value in each block made here, so two of
    // these blocks differ in payload[0] alone.
    link_block block{};
    block.type = 0x00; // I-Block
    block.length = 1;
    block.payload[0] = number;
    return block;
}

class block_queue_test : public ::testing::Test {
  protected:
    // Runs even when an ASSERT has returned early from the test body, so the queue is released on
    // that path too. A test that never creates one hands over nullptr, which queue_destroy
    // accepts.
    void TearDown() override {
        queue_destroy(queue);
        queue = nullptr;
    }
    block_queue *queue = nullptr;
};

struct capacity_case {
    const char *name;
    int32_t capacity;
};

const capacity_case capacity_cases[] = {
    {"outbound_queue", outbound_capacity},
    {"inbound_queue", inbound_capacity},
};

// Pins the two numbers themselves. Other tests push literal lists of three or four blocks and
// count on an outbound queue being full at four.
TEST_F(block_queue_test, capacities_are_four_outbound_and_three_inbound) {
    EXPECT_EQ(outbound_capacity, 4);
    EXPECT_EQ(inbound_capacity, 3);
}

TEST_F(block_queue_test, a_full_queue_refuses_a_push_until_one_entry_is_popped) {
    for (const capacity_case &c : capacity_cases) {
        SCOPED_TRACE(c.name);
        block_queue *tested = queue_create(c.capacity);
        ASSERT_NE(tested, nullptr);
        EXPECT_EQ(tested->entry_size, 88);
        // Fills the queue exactly: with a capacity of 3 the blocks are numbered 0, 1 and 2, and
        // the next push is the first one that must fail.
        for (int32_t i = 0; i < c.capacity; ++i)
            EXPECT_TRUE(queue_push(tested, numbered_block(static_cast<uint8_t>(i)))) << "push " << i;
        EXPECT_FALSE(queue_push(tested, numbered_block(0xEE))) << "push beyond the capacity";
        EXPECT_EQ(queue_count(tested), c.capacity);
        // not_full follows the count: it is cleared when the last free slot is taken and set again
        // by the pop below, which leaves capacity - 1 entries.
        EXPECT_FALSE(event_test(tested->not_full));
        link_block out{};
        EXPECT_TRUE(queue_pop(tested, out));
        EXPECT_TRUE(event_test(tested->not_full));
        EXPECT_TRUE(queue_push(tested, numbered_block(0xEF))) << "push after one pop";
        // The push before this one took the single slot the pop had freed, so the limit must hold
        // again and not only the first time.
        EXPECT_FALSE(queue_push(tested, numbered_block(0xF0))) << "full again";
        queue_destroy(tested);
    }
}

TEST_F(block_queue_test, entries_leave_in_the_order_they_were_pushed) {
    queue = queue_create(outbound_capacity);
    ASSERT_NE(queue, nullptr);
    for (uint8_t number : {0x11, 0x22, 0x33, 0x44})
        ASSERT_TRUE(queue_push(queue, numbered_block(number)));
    for (uint8_t expected : {0x11, 0x22, 0x33, 0x44}) {
        link_block out{};
        ASSERT_TRUE(queue_pop(queue, out));
        EXPECT_EQ(out.payload[0], expected);
        EXPECT_EQ(out.length, 1);
    }
    EXPECT_TRUE(queue_is_empty(queue));
}

TEST_F(block_queue_test, push_front_goes_ahead_of_every_entry_and_respects_the_capacity) {
    queue = queue_create(outbound_capacity);
    ASSERT_NE(queue, nullptr);
    // Three entries leave one of the four slots free. The first push_front takes it, and the
    // second must be refused although it goes in at the other end.
    for (uint8_t number : {0x11, 0x22, 0x33})
        ASSERT_TRUE(queue_push(queue, numbered_block(number)));
    ASSERT_TRUE(queue_push_front(queue, numbered_block(0x99)));
    EXPECT_FALSE(queue_push_front(queue, numbered_block(0xAA))) << "a full queue took an entry at its head";
    for (uint8_t expected : {0x99, 0x11, 0x22, 0x33}) {
        link_block out{};
        ASSERT_TRUE(queue_pop(queue, out));
        EXPECT_EQ(out.payload[0], expected);
    }
    // The loop has popped the four entries, so this covers the case without an existing head to
    // link in front of.
    EXPECT_TRUE(queue_push_front(queue, numbered_block(0x55))) << "push_front into an empty queue";
    EXPECT_EQ(queue_count(queue), 1);
}

TEST_F(block_queue_test, a_pushed_entry_is_copied_whole) {
    queue = queue_create(outbound_capacity);
    link_block block{};
    block.admin = 0x01020304;
    block.type = 0xA5;
    block.length = 82;
    // Gives each payload position a value of its own, from 0x80 up to 0x80 + 81 = 0xD1, so a
    // shifted or shortened copy shows at the exact byte.
    for (uint8_t i = 0; i < 82; ++i)
        block.payload[i] = static_cast<uint8_t>(0x80 + i);
    ASSERT_TRUE(queue_push(queue, block));
    block.payload[0] = 0x00; // the queue holds its own copy
    link_block out{};
    ASSERT_TRUE(queue_pop(queue, out));
    EXPECT_EQ(out.admin, 0x01020304u);
    EXPECT_EQ(out.type, 0xA5);
    EXPECT_EQ(out.length, 82);
    for (uint8_t i = 0; i < 82; ++i)
        EXPECT_EQ(out.payload[i], 0x80 + i) << "payload byte " << int(i);
}

TEST_F(block_queue_test, peek_twice_yields_the_head_and_leaves_the_count) {
    queue = queue_create(outbound_capacity);
    ASSERT_TRUE(queue_push(queue, numbered_block(0x01)));
    ASSERT_TRUE(queue_push(queue, numbered_block(0x02)));
    // Two separate buffers, so the second result cannot be a leftover of the first peek.
    link_block first{};
    link_block second{};
    ASSERT_TRUE(queue_peek(queue, first));
    ASSERT_TRUE(queue_peek(queue, second));
    EXPECT_EQ(first.payload[0], 0x01);
    EXPECT_EQ(second.payload[0], 0x01);
    EXPECT_EQ(queue_count(queue), 2);
}

TEST_F(block_queue_test, pop_and_peek_on_an_empty_queue_leave_the_buffer_as_it_was) {
    queue = queue_create(inbound_capacity);
    link_block out{};
    // Marker values in the caller's buffer: a failed pop or peek that still wrote to it would
    // change them.
    out.type = 0x5A;
    out.length = 3;
    out.payload[0] = 0xC3;
    EXPECT_FALSE(queue_pop(queue, out));
    EXPECT_FALSE(queue_peek(queue, out));
    EXPECT_EQ(out.type, 0x5A);
    EXPECT_EQ(out.length, 3);
    EXPECT_EQ(out.payload[0], 0xC3);
}

TEST_F(block_queue_test, a_new_queue_is_empty_with_its_events_set_accordingly) {
    queue = queue_create(outbound_capacity);
    EXPECT_TRUE(queue_is_empty(queue));
    EXPECT_FALSE(event_test(queue->not_empty));
    EXPECT_TRUE(event_test(queue->not_full));
    ASSERT_TRUE(queue_push(queue, numbered_block(1)));
    EXPECT_TRUE(event_test(queue->not_empty));
    EXPECT_FALSE(queue_is_empty(queue));
}

TEST_F(block_queue_test, drain_empties_the_queue_and_resets_its_events) {
    queue = queue_create(outbound_capacity);
    // Draining an empty queue comes first, as it must do nothing and leave the queue usable for
    // the pushes that follow.
    queue_drain(queue);
    EXPECT_EQ(queue_count(queue), 0) << "drain of an empty queue";
    for (uint8_t number : {1, 2, 3, 4})
        ASSERT_TRUE(queue_push(queue, numbered_block(number)));
    queue_drain(queue);
    EXPECT_EQ(queue_count(queue), 0);
    // A count of zero alone would not show a stale link, so the head pointer is checked as well.
    EXPECT_EQ(queue->head, nullptr);
    EXPECT_FALSE(event_test(queue->not_empty));
    EXPECT_TRUE(event_test(queue->not_full));
    EXPECT_TRUE(queue_push(queue, numbered_block(5))) << "push after drain";
}

TEST_F(block_queue_test, a_null_handle_is_an_empty_queue_that_refuses_pushes) {
    link_block out{};
    out.payload[0] = 0x77;
    EXPECT_FALSE(queue_push(nullptr, numbered_block(1)));
    EXPECT_FALSE(queue_pop(nullptr, out));
    EXPECT_FALSE(queue_peek(nullptr, out));
    EXPECT_TRUE(queue_is_empty(nullptr));
    EXPECT_EQ(queue_count(nullptr), 0);
    queue_drain(nullptr);
    queue_destroy(nullptr);
    EXPECT_EQ(out.payload[0], 0x77);
}

} // namespace
