#include "app/reader_reset.h"

#include <cstring>
#include <limits>

#include "app/outbound.h"
#include "app/supervision.h"
#include "app_fixture.h"
#include "core/block_queue.h"
#include "zelktcp/zelktcp_rdr_simul.h"

namespace {

using reader_reset_test = app_test;

TEST_F(reader_reset_test, reboot_clears_the_run_state_and_keeps_registers_and_reader_id) {
    working_set.reader_id = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    working_set.config.tag_control[0] = 0x01;
    working_set.config.tag_control[1] = 0x80;
    working_set.config.led_mode_register = 0x60;
    working_set.config.reg_a2[7] = 0x77;
    working_set.config.reg_71 = 0x1234;
    // Taken after the registers were given nonzero values, so a reboot that zeroed or reloaded
    // them would differ from this copy.
    const config_block registers = working_set.config;
    working_set.host_link_state = host_present;
    working_set.output_bit = 1;
    working_set.supervision = supervision_timer{1, 123456};
    link_block block{};
    ASSERT_TRUE(queue_push(working_set.outbound_queue, block));
    ASSERT_TRUE(queue_push(working_set.outbound_queue, block));
    ASSERT_TRUE(queue_push(working_set.inbound_queue, block));
    execute({0x0B, 0x02, ZELKTCP_RESET_CONFIRMATION_0, ZELKTCP_RESET_CONFIRMATION_1});
    // Without a pending reset, the later check for 0 would prove nothing.
    ASSERT_EQ(working_set.reset_pending, 1);

    reader_reboot();

    EXPECT_EQ(queue_count(working_set.outbound_queue), 0);
    EXPECT_EQ(queue_count(working_set.inbound_queue), 0);
    EXPECT_EQ(working_set.output_bit, 0);
    EXPECT_EQ(working_set.host_link_state, host_absent);
    EXPECT_EQ(working_set.supervision.armed, 0u);
    EXPECT_EQ(working_set.supervision.deadline, 0);
    EXPECT_EQ(working_set.reset_pending, 0);
    EXPECT_EQ(std::memcmp(&working_set.config, &registers, sizeof registers), 0) << "registers changed";
    EXPECT_EQ(working_set.reader_id, (std::array<uint8_t, 6>{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}));
    EXPECT_EQ(led_log(), "") << "the reboot itself indicates nothing";
    EXPECT_EQ(buzzer_log(), "");
}

TEST_F(reader_reset_test, after_a_reboot_the_queues_work_and_the_next_tick_indicates_host_lost) {
    working_set.host_link_state = host_present;
    // This deadline cannot pass during the test, so the host-lost display must come from the state
    // the reboot left, not from an expired timer.
    working_set.supervision = supervision_timer{1, std::numeric_limits<int64_t>::max()};
    execute({0x0B, 0x02, ZELKTCP_RESET_CONFIRMATION_0, ZELKTCP_RESET_CONFIRMATION_1});
    reader_reboot();
    reader_tick();
    EXPECT_EQ(led_log(), "500/0/300 500/FFFF/500 74/0/300 74/FFFF/74");
    supervision_rearm();
    EXPECT_TRUE(push_reply_tlv(0, nullptr, 0x01)) << "replies are queued again once a host is heard";
    EXPECT_EQ(queue_count(working_set.outbound_queue), 1);
}

} // namespace
