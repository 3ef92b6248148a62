/*
 * Checks that the global working_set acts as a separate context for each reader while a
 * reader_scope is alive. The fixture initialises the library before each test; a test then opens a
 * scope, changes working_set and lets the scope end, which must store the context in reader_table.
 * Opening a scope again must load it back. The saved_context entries are read directly only after
 * the scope of that reader has ended.
 */
#include "core/context_switch.h"

#include <gtest/gtest.h>

#include "core/block_queue.h"
#include "core/reader_table.h"
#include "support/library_fixture.h"

namespace {

class context_switch_test : public library_test {
  protected:
    void SetUp() override {
        library_test::SetUp();
        // A fatal failure inside init_library returns from that function alone; the wrapper makes
        // it end SetUp too, and the test body is then skipped.
        ASSERT_NO_FATAL_FAILURE(init_library());
    }
};

TEST_F(context_switch_test, what_reader_3_writes_is_found_again_in_reader_3_and_never_in_reader_4) {
    {
        reader_scope scope(3);
        EXPECT_EQ(current_reader, 3);
        working_set.config.reg_61 = 0x33;
        working_set.host_link_state = host_present;
        // The deadline needs more than 32 bits, so a copy that cut it short would be noticed.
        working_set.supervision = supervision_timer{1, 0x123456789ABCLL};
        working_set.output_bit = 1;
    }
    {
        reader_scope scope(4);
        EXPECT_EQ(current_reader, 4);
        EXPECT_EQ(working_set.config.reg_61, 0);
        EXPECT_EQ(working_set.host_link_state, host_absent);
        EXPECT_EQ(working_set.supervision.armed, 0u);
        EXPECT_EQ(working_set.supervision.deadline, 0);
        EXPECT_EQ(working_set.output_bit, 0);
        working_set.config.reg_61 = 0x44;
    }
    {
        reader_scope scope(3);
        EXPECT_EQ(working_set.config.reg_61, 0x33);
        EXPECT_EQ(working_set.host_link_state, host_present);
        EXPECT_EQ(working_set.supervision.armed, 1u);
        EXPECT_EQ(working_set.supervision.deadline, 0x123456789ABCLL);
        EXPECT_EQ(working_set.output_bit, 1);
    }
    EXPECT_EQ(reader_table[4].saved_context.config.reg_61, 0x44);
}

TEST_F(context_switch_test, a_block_queued_in_reader_3s_context_lands_in_reader_3s_outbound_queue) {
    for (uint8_t reader : {3, 4}) {
        reader_scope scope(reader);
        // The queue pointer is part of the context, so it is saved under this reader when the
        // scope ends at the close of the loop body.
        working_set.outbound_queue = queue_create(outbound_capacity);
    }
    {
        reader_scope scope(3);
        link_block block{};
        block.length = 1;
        block.payload[0] = 0x03;
        ASSERT_TRUE(queue_push(working_set.outbound_queue, block));
    }
    EXPECT_EQ(queue_count(reader_table[3].saved_context.outbound_queue), 1);
    EXPECT_EQ(queue_count(reader_table[4].saved_context.outbound_queue), 0);
}

TEST_F(context_switch_test, reader_ids_are_zero_after_initialisation_and_set_ids_stay_per_reader) {
    const uint8_t id[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    ASSERT_EQ(ZelkTcp_SetReaderId(12, id), 1);
    {
        reader_scope scope(12);
        EXPECT_EQ(working_set.reader_id, (std::array<uint8_t, 6>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    }
    {
        reader_scope scope(13);
        EXPECT_EQ(working_set.reader_id, (std::array<uint8_t, 6>{}));
    }
    // Called with no scope open: the blocks above have ended theirs, so no context is written back
    // over the freshly zeroed one.
    ZelkTcp_InitReaderLibrary();
    reader_scope scope(12);
    EXPECT_EQ(working_set.reader_id, (std::array<uint8_t, 6>{})) << "initialisation zeroes every reader_id";
}

} // namespace
