/*
 * Checks the timer that decides whether the host is still there. An accepted block goes through
 * supervision_rearm, which marks the host present and moves the deadline; reader_tick either runs
 * one waiting block or, with none waiting, compares the deadline with the counter and declares the
 * host lost. Both paths share the global working set, so a test puts it into the wanted state,
 * makes the call, then reads back the link state, the timer and the LED log. Deadlines are moved
 * by hand instead of waited for, which keeps the tests quick and independent of real time.
 */
#include "app/supervision.h"

#include <limits>

#include "app_fixture.h"
#include "core/block_queue.h"
#include "platform/counter.h"

namespace {

using supervision_test = app_test;

// The LED log holds one entry per call in call order, and the whole string is compared, so a
// missing, extra or reordered call fails. The middle field is hexadecimal milliseconds: BB8 is
// 3000.
constexpr const char *host_present_calls = "500/0/300 500/FFFF/500 500/0/300 500/FFFF/500 11/BB8/300";
constexpr const char *host_lost_calls = "500/0/300 500/FFFF/500 74/0/300 74/FFFF/74";

// The block is zeroed first, so payload bytes after the given ones are 0. The copy has no bounds
// check: callers must pass no more bytes than block.payload holds.
link_block data_block(uint8_t type, std::initializer_list<uint8_t> payload, uint32_t admin = 0) {
    link_block block{};
    block.admin = admin;
    block.type = type;
    block.length = static_cast<uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), block.payload);
    return block;
}

// Expects the armed deadline to lie `ticks` after a counter reading taken between `before` and `after`.
void expect_armed_deadline(int64_t before, int64_t after, int64_t ticks) {
    EXPECT_EQ(working_set.supervision.armed, 1u);
    // The code under test takes its own counter reading somewhere between the two given here, so
    // the deadline can only be bounded, not predicted. With readings 100 and 103 and 50 ticks,
    // anything from 150 to 153 is right.
    EXPECT_GE(working_set.supervision.deadline, before + ticks)
        << "deadline earlier than reading + " << ticks;
    EXPECT_LE(working_set.supervision.deadline, after + ticks) << "deadline later than reading + " << ticks;
}

TEST_F(supervision_test, an_unarmed_timer_has_passed_at_once) {
    // The largest possible deadline could never pass by comparison, so a true result can only come
    // from the armed field being 0.
    working_set.supervision = supervision_timer{0, std::numeric_limits<int64_t>::max()};
    EXPECT_TRUE(supervision_deadline_passed(0));
}

struct deadline_case {
    const char *name;
    int64_t deadline;
    int64_t now;
    bool passed;
};

// The comparison is strict: a deadline of 1000 still holds at reading 1000 and has passed at 1001.
TEST_F(supervision_test, the_deadline_passes_only_after_its_own_tick) {
    const deadline_case cases[] = {
        {.name = "equal is not yet passed", .deadline = 1000, .now = 1000, .passed = false},
        {.name = "one tick later has passed", .deadline = 1000, .now = 1001, .passed = true},
        {.name = "one tick before", .deadline = 1000, .now = 999, .passed = false},
        {.name = "beyond 32 bits, equal", .deadline = 12'000'000'123, .now = 12'000'000'123, .passed = false},
        {.name = "beyond 32 bits, one tick later",
         .deadline = 12'000'000'123,
         .now = 12'000'000'124,
         .passed = true},
        {.name = "a reading that lies 2^32 past a low deadline",
         .deadline = 5,
         .now = 5 + (int64_t{1} << 32),
         .passed = true},
    };
    // The large values guard the 64-bit comparison. In the last case the low 32 bits of both
    // numbers are 5, so a comparison cut to 32 bits would see them as equal and report the
    // deadline as not passed.
    for (const deadline_case &c : cases) {
        SCOPED_TRACE(c.name);
        working_set.supervision = supervision_timer{1, c.deadline};
        EXPECT_EQ(supervision_deadline_passed(c.now), c.passed);
    }
}

TEST_F(supervision_test, the_first_accepted_block_marks_the_host_present_and_arms_the_host_deadline) {
    // The test sets its own interval, so the check also shows that supervision_rearm uses the
    // current timing value.
    timing.host_deadline_ms = 250;
    const int64_t before = counter_read();
    supervision_rearm();
    const int64_t after = counter_read();
    EXPECT_EQ(working_set.host_link_state, host_present);
    EXPECT_EQ(led_log(), host_present_calls);
    expect_armed_deadline(before, after, ms_to_ticks(250, counter_frequency));
}

TEST_F(supervision_test, an_accepted_block_while_present_only_moves_the_deadline) {
    working_set.host_link_state = host_present;
    // With the host already present there is no change of state to show, hence the empty LED log
    // below. The stale deadline of 17 must still be replaced.
    working_set.supervision = supervision_timer{1, 17};
    const int64_t before = counter_read();
    supervision_rearm();
    const int64_t after = counter_read();
    EXPECT_EQ(led_log(), "");
    expect_armed_deadline(before, after, ms_to_ticks(timing.host_deadline_ms, counter_frequency));
}

TEST_F(supervision_test, the_deadline_stays_right_at_counter_frequencies_above_100_mhz) {
    timing = firmware_timing;
    counter_frequency = 200'000'000;
    const int64_t before = counter_read();
    supervision_rearm();
    const int64_t after = counter_read();
    // At 200 MHz, 60 seconds are 12,000,000,000 ticks, well above the 32-bit limit of about 4.29
    // billion. The int64_t operand makes this product 64 bits wide too; with plain int it would
    // overflow.
    expect_armed_deadline(before, after, int64_t{60} * 200'000'000);
}

// An unarmed timer counts as passed, so the first tick without a block already reports the host
// lost. It then arms the timer with the retry interval, not with the host deadline.
TEST_F(supervision_test, a_tick_with_an_unarmed_timer_gives_host_lost_and_arms_the_retry) {
    timing.retry_interval_ms = 40;
    const int64_t before = counter_read();
    reader_tick();
    const int64_t after = counter_read();
    EXPECT_EQ(working_set.host_link_state, host_absent);
    EXPECT_EQ(led_log(), host_lost_calls);
    expect_armed_deadline(before, after, ms_to_ticks(40, counter_frequency));
}

TEST_F(supervision_test, a_tick_before_the_deadline_does_nothing) {
    working_set.host_link_state = host_present;
    // A full minute ahead, so the deadline cannot realistically arrive while the test runs.
    working_set.supervision = supervision_timer{1, counter_read() + ms_to_ticks(60000, counter_frequency)};
    // The copy keeps the exact deadline, so that even a re-arm to a nearby value would show up in
    // the last check.
    const supervision_timer armed = working_set.supervision;
    reader_tick();
    EXPECT_EQ(working_set.host_link_state, host_present);
    EXPECT_EQ(led_log(), "");
    EXPECT_EQ(working_set.supervision.deadline, armed.deadline);
}

struct timeout_case {
    uint8_t host_link_state;
    uint8_t after;
};

// State 0 is in the list on purpose: the timeout leaves it at 0 but still plays the whole LED
// sequence, so the indication does not depend on a change of state.
TEST_F(supervision_test, a_passed_deadline_drops_every_active_state_to_0_and_always_indicates) {
    const timeout_case cases[] = {{3, 0}, {2, 0}, {1, 0}, {0, 0}};
    for (const timeout_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "host_link_state " << int{c.host_link_state});
        working_set.host_link_state = static_cast<host_link>(c.host_link_state);
        // One tick before the present reading is enough, because the counter read inside
        // reader_tick is then already greater than the deadline.
        working_set.supervision = supervision_timer{1, counter_read() - 1};
        // Without this the log would also hold the calls of the earlier rounds and the comparison
        // would fail from the second case on.
        clear_events();
        const int64_t before = counter_read();
        reader_tick();
        const int64_t after = counter_read();
        EXPECT_EQ(working_set.host_link_state, c.after);
        EXPECT_EQ(led_log(), host_lost_calls);
        expect_armed_deadline(before, after, ms_to_ticks(timing.retry_interval_ms, counter_frequency));
    }
}

TEST_F(supervision_test, host_lost_repeats_once_per_passed_retry_deadline) {
    // The long interval ensures that the second tick comes before the retry deadline; the test
    // then moves the deadline into the past itself.
    timing.retry_interval_ms = 60000;
    reader_tick();
    EXPECT_EQ(led_log(), host_lost_calls);
    clear_events();
    reader_tick();
    EXPECT_EQ(led_log(), "") << "the retry deadline has not passed yet";
    working_set.supervision.deadline = counter_read() - 1;
    reader_tick();
    EXPECT_EQ(led_log(), host_lost_calls) << "the retry deadline passed";
}

TEST_F(supervision_test, a_host_heard_again_after_a_timeout_is_indicated_present_again) {
    supervision_rearm();
    working_set.supervision.deadline = counter_read() - 1;
    reader_tick();
    // Drops the LED calls of the first arrival and of the timeout, leaving only those of the
    // second arrival. They appear again because the timeout took the state away from present.
    clear_events();
    supervision_rearm();
    EXPECT_EQ(working_set.host_link_state, host_present);
    EXPECT_EQ(led_log(), host_present_calls);
}

TEST_F(supervision_test, a_tick_that_takes_a_block_runs_it_and_checks_no_deadline) {
    working_set.host_link_state = host_present;
    // The deadline has already passed when the block is queued. The first tick handles the block
    // and leaves the timer alone, which is why the second tick, finding the queue empty, times out
    // at once.
    working_set.supervision = supervision_timer{1, counter_read() - 1};
    ASSERT_TRUE(queue_push(working_set.inbound_queue, data_block(0x00, {0x02, 0x00})));
    reader_tick();
    EXPECT_EQ(working_set.host_link_state, host_present) << "no time-out while a block was waiting";
    EXPECT_EQ(led_log(), "");
    EXPECT_EQ(payloads_hex(take_outbound()), "02 03 01 00 00");
    reader_tick();
    EXPECT_EQ(working_set.host_link_state, host_absent) << "the first tick with an empty queue times out";
}

struct block_kind_case {
    const char *name;
    uint8_t type;
    bool executed;
};

// The upper four bits of the type decide: 05 and 2F run just like 00 and 20, while 10, 30 and the
// HELO kinds are taken from the queue and discarded without a reply.
TEST_F(supervision_test, only_i_blocks_and_is_blocks_reach_the_interpreter) {
    working_set.host_link_state = host_present;
    const block_kind_case cases[] = {
        {"I-Block", 0x00, true},    {"I-Block, low nibble 5", 0x05, true},
        {"Is-Block", 0x20, true},   {"Is-Block, low nibble F", 0x2F, true},
        {"kind 10", 0x10, false},   {"kind 30", 0x30, false},
        {"HELO", 0x40, false},      {"HELO-OK", 0x50, false},
        {"HELO-Auth", 0x72, false},
    };
    for (const block_kind_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The passed deadline is set up anew in each round. That the host stays present shows that
        // a discarded block also ends the tick before the deadline check.
        working_set.supervision = supervision_timer{1, counter_read() - 1};
        ASSERT_TRUE(queue_push(working_set.inbound_queue, data_block(c.type, {0x01, 0x00})));
        reader_tick();
        EXPECT_TRUE(queue_is_empty(working_set.inbound_queue)) << "the block is consumed";
        EXPECT_EQ(payloads_hex(take_outbound()), c.executed ? "01 08 74 71 34 38 2F 52 44 52" : "");
        EXPECT_EQ(working_set.host_link_state, host_present);
    }
}

TEST_F(supervision_test, the_tick_passes_the_blocks_admin_flag_to_the_interpreter) {
    // Both blocks carry a register write, tag 0D, and differ in their admin field. The first would
    // put 80 into register 64, the second puts 40 into register 63, so a flag that was lost or
    // swapped would show in one of the two.
    ASSERT_TRUE(queue_push(working_set.inbound_queue, data_block(0x20, {0x0D, 0x02, 0x64, 0x80}, 0)));
    ASSERT_TRUE(queue_push(working_set.inbound_queue, data_block(0x20, {0x0D, 0x02, 0x63, 0x40}, 1)));
    // A tick takes a single block, so two queued blocks need two ticks.
    reader_tick();
    reader_tick();
    EXPECT_EQ(working_set.config.buzzer_register, 0x00) << "written without the admin flag";
    EXPECT_EQ(working_set.config.led_mode_register, 0x40) << "not written with the admin flag";
}

} // namespace
