// The reset command reboots only its own reader: the connection ends, the queues, output bit and host
// presence are cleared, registers and reader ID stay, the next connection is announced as usual, and
// the other readers go on.
#include <string>
#include <vector>

#include "app_session.h"
#include "zelktcp/zelktcp_rdr_simul.h"

namespace zh = zelktcp_host;

namespace {

const std::vector<uint8_t> output_on = {0x0A, 0x01, 0x01};
const char reset_line[] = "---- cpu_reset_delayed ----\n";

// Reader 1: presence events as 0xB1 with removals reported, and led_mode 0x60, to see that they survive.
void push_reader_1_registers() {
    const unsigned char control[] = {0x00, 0x80};
    const unsigned char led_mode_60 = 0x60;
    EXPECT_EQ(ZelkTcp_ReaderPushConfig(1, 0x60, control, sizeof control), 1);
    EXPECT_EQ(ZelkTcp_ReaderPushConfig(1, 0x63, &led_mode_60, 1), 1);
}

int count_of(const std::vector<callback_event> &events, callback_event::kind_type kind, int reader) {
    int count = 0;
    for (const callback_event &event : events) {
        if (event.kind == kind && event.reader == reader) ++count;
    }
    return count;
}

// The idle limit is the firmware's, so only the reset can end the connection during the test.
constexpr timing_settings long_receive_wait = {60000, 60000, 10000, 1};

class app_reset_test : public app_e2e_test, public ::testing::WithParamInterface<session_kind> {};

TEST_P(app_reset_test, reboots_its_reader_while_the_other_reader_goes_on) {
    const session_kind reset_session = GetParam();
    const session_kind other_session =
        reset_session == session_kind::plain ? session_kind::operator_key : session_kind::plain;
    start_readers(2, long_receive_wait, push_reader_1_registers);
    zh::connection other;
    zh::connection reset_host;
    open_session(other, other_session, 0);
    open_session(reset_host, reset_session, 1);
    ASSERT_NO_FATAL_FAILURE(exchange(other, output_on));
    ASSERT_NO_FATAL_FAILURE(exchange(reset_host, output_on));
    ASSERT_EQ(buzzer_log(1), "20");
    clear_console();
    clear_events();

    // A version read, whose reply the reboot drops with the queues; the reset; a buzzer never executed.
    const std::vector<uint8_t> block = {
        0x02, 0x00, 0x0B, 0x02, ZELKTCP_RESET_CONFIRMATION_0, ZELKTCP_RESET_CONFIRMATION_1,
        0xD1, 0x00, 0x01, 0x01};
    // A buzzer in a second block, waiting in the inbound queue that the reboot empties.
    const std::vector<uint8_t> next = {0xD1, 0x00, 0x01, 0x02};
    // Both blocks in one write, so the second is queued before the first is executed.
    std::vector<uint8_t> frames;
    for (const std::vector<uint8_t> *data : {&block, &next}) {
        zh::wire_frame frame;
        if (reset_session == session_kind::plain) {
            ASSERT_TRUE(zh::frame_encode(zh::type_i_block, *data, frame));
        } else {
            ASSERT_TRUE(zh::secure_frame(reset_host.channel, zh::type_is_block, *data, frame));
        }
        frames.insert(frames.end(), frame.bytes.begin(), frame.bytes.begin() + static_cast<long>(frame.size));
    }
    ASSERT_EQ(zh::send_raw(reset_host, frames), zh::status::ok) << reset_host.error;
    zh::block received;
    const zh::status result = zh::receive_block(reset_host, received);
    EXPECT_STREQ(zh::status_name(result), zh::status_name(zh::status::closed))
        << "the connection ends without an answer; received "
        << hex_of(received.payload.data(), received.length);
    ASSERT_TRUE(wait_event(callback_event::disconnect, 1));
    expect_lines_in_order({reset_line, "RDR01:Closing connection\n", "RDR01:End of connection"});
    EXPECT_EQ(console_text().find("# T=D100"), std::string::npos) << "a TLV after the reset was executed";
    EXPECT_EQ(buzzer_log(1), "") << "a TLV or block after the reset was executed";

    // Reader 0's session is untouched: it answers, and its output bit is still set.
    ASSERT_NO_FATAL_FAILURE(exchange(other, output_on));
    EXPECT_EQ(buzzer_log(0), "");
    // Host presence was cleared: the rebooted reader's next tick indicates host lost, in led_mode 0x60.
    ASSERT_TRUE(wait_event(callback_event::led, 1, 0x174)) << "no host-lost indication after the reset";

    zh::connection again;
    ASSERT_NO_FATAL_FAILURE(open_session(again, reset_session, 1));
    EXPECT_EQ(hex_of(again.id.data(), again.id.size()), "000000000002") << "reader ID of the HELO";
    const std::vector<callback_event> after = events();
    EXPECT_EQ(count_of(after, callback_event::disconnect, 1), 1);
    EXPECT_EQ(count_of(after, callback_event::connect, 1), 1);
    EXPECT_EQ(count_of(after, callback_event::disconnect, 0), 0);
    EXPECT_EQ(count_of(after, callback_event::led, 0), 0) << led_log(0);
    EXPECT_EQ(buzzer_log(1), "") << "the block queued behind the reset was executed later";
    EXPECT_NE(led_log(1).find("111/BB8/300"), std::string::npos)
        << "host present in led_mode 0x60: " << led_log(1);

    clear_events();
    ASSERT_NO_FATAL_FAILURE(exchange(again, output_on));
    EXPECT_EQ(buzzer_log(1), "20") << "the output bit was cleared by the reset";
    EXPECT_EQ(ZelkTcp_ReaderSendTag(1, "04A1B2C3"), 1);
    EXPECT_EQ(next_block(again), "B1000404A1B2C3") << "register 0x60 kept";
    EXPECT_EQ(ZelkTcp_ReaderSendTagRemoved(1), 1);
    EXPECT_EQ(next_block(again), "B10000");
    ASSERT_NO_FATAL_FAILURE(exchange(other, {}));
    EXPECT_EQ(count_of(events(), callback_event::disconnect, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(sessions, app_reset_test,
                         ::testing::Values(session_kind::plain, session_kind::operator_key),
                         [](const auto &info) { return std::string(session_name(info.param)); });

struct reset_case {
    const char *name;
    std::vector<uint8_t> tlv;
};

const reset_case ignored_resets[] = {
    {"empty value", {0x0B, 0x00}},
    {"one value byte", {0x0B, 0x01, ZELKTCP_RESET_CONFIRMATION_0}},
    {"wrong second byte", {0x0B, 0x02, ZELKTCP_RESET_CONFIRMATION_0, 0x00}},
    {"wrong first byte", {0x0B, 0x02, 0x00, ZELKTCP_RESET_CONFIRMATION_1}},
    {"bytes swapped", {0x0B, 0x02, ZELKTCP_RESET_CONFIRMATION_1, ZELKTCP_RESET_CONFIRMATION_0}},
};

using app_reset_value_test = app_e2e_test;

TEST_F(app_reset_value_test, reset_needs_both_confirmation_bytes_and_may_carry_more) {
    start_readers(1, long_receive_wait);
    zh::connection conn;
    open_session(conn, session_kind::plain);
    for (const reset_case &c : ignored_resets) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(exchange(conn, c.tlv)) << "the TLV after an ignored reset is executed";
    }
    // The last reset's own trace line and the read after it have arrived, and with them any reset line.
    expect_lines_in_order({"# T=0B L=02 V=A55A\r\n", "# T=02 L=00 V=\r\n"});
    EXPECT_EQ(console_text().find(reset_line), std::string::npos) << console_text();
    const std::vector<uint8_t> longer = {0x0B, 0x03, ZELKTCP_RESET_CONFIRMATION_0,
                                         ZELKTCP_RESET_CONFIRMATION_1, 0x00};
    ASSERT_EQ(zh::send_data(conn, longer), zh::status::ok) << conn.error;
    EXPECT_EQ(zh::wait_closed(conn), zh::status::ok) << conn.error;
    EXPECT_TRUE(wait_console(reset_line));
    zh::connection again;
    open_session(again, session_kind::plain);
}

// A pass of one reader takes 200 ms, so the blocks a host sends at once wait in the inbound queue.
constexpr timing_settings slow_passes = {60000, 60000, 10000, 100};

// Plain I-Block frames of `blocks`, in one buffer for one write.
std::vector<uint8_t> plain_frames(const std::vector<std::vector<uint8_t>> &blocks) {
    std::vector<uint8_t> frames;
    for (const std::vector<uint8_t> &data : blocks) {
        zh::wire_frame frame;
        EXPECT_TRUE(zh::frame_encode(zh::type_i_block, data, frame));
        frames.insert(frames.end(), frame.bytes.begin(), frame.bytes.begin() + static_cast<long>(frame.size));
    }
    return frames;
}

const std::vector<uint8_t> buzzer_long = {0xD1, 0x00, 0x01, 0x01};   // 5000 ms
const std::vector<uint8_t> buzzer_short = {0xD1, 0x00, 0x01, 0x02};  // 200 ms
const std::vector<uint8_t> buzzer_medium = {0xD1, 0x00, 0x01, 0x03}; // 700 ms
const std::vector<uint8_t> reset_command = {0x0B, 0x02, ZELKTCP_RESET_CONFIRMATION_0,
                                            ZELKTCP_RESET_CONFIRMATION_1};

using app_connection_end_test = app_e2e_test;

TEST_F(app_connection_end_test, commands_a_host_sent_just_before_it_closed_still_run) {
    start_readers(1, slow_passes);
    zh::connection gone;
    open_session(gone, session_kind::plain);
    clear_events();
    // Three buzzers in one write, then the close: the inbound queue holds them when the connection ends.
    ASSERT_EQ(zh::send_raw(gone, plain_frames({buzzer_long, buzzer_short, buzzer_medium})), zh::status::ok)
        << gone.error;
    zh::close_connection(gone);
    ASSERT_TRUE(wait_event(callback_event::disconnect, 0));
    ASSERT_TRUE(wait_event(callback_event::buzzer, 0, 700)) << "buzzers run: " << buzzer_log(0);
    EXPECT_EQ(buzzer_log(0), "5000 200 700");
}

TEST_F(app_connection_end_test, a_stop_ends_the_wait_for_a_gone_hosts_commands) {
    start_readers(1, slow_passes);
    zh::connection gone;
    open_session(gone, session_kind::plain);
    ASSERT_EQ(zh::send_raw(gone, plain_frames({buzzer_long, buzzer_short, buzzer_medium})), zh::status::ok)
        << gone.error;
    zh::close_connection(gone);
    ASSERT_TRUE(wait_event(callback_event::disconnect, 0));
    // The restart waits for the listener, which is waiting for the commands to run.
    ASSERT_EQ(ZelkTcp_ReadersStop(), 1);
    ASSERT_EQ(ZelkTcp_ReadersStart(), 1);
    zh::connection next;
    open_session(next, session_kind::plain);
}

TEST_F(app_connection_end_test, a_reset_sent_before_a_close_reboots_the_reader_before_the_next_host) {
    start_readers(1, slow_passes);
    zh::connection gone;
    open_session(gone, session_kind::plain);
    // The next host waits in the backlog while the first one's last commands are queued and it closes.
    zh::connection next;
    ASSERT_EQ(zh::open_connection(next, "127.0.0.1", port_of(0)), zh::status::ok) << next.error;
    clear_console();
    clear_events();
    ASSERT_EQ(zh::send_raw(gone, plain_frames({buzzer_short, buzzer_medium, reset_command})), zh::status::ok)
        << gone.error;
    zh::close_connection(gone);

    ASSERT_EQ(zh::receive_helo(next), zh::status::ok) << next.error;
    expect_lines_in_order({reset_line, "RDR00:New connection"});
    EXPECT_EQ(buzzer_log(0), "200 700") << "the commands before the reset ran first";
    ASSERT_EQ(zh::start_plain_session(next), zh::status::ok) << next.error;
    // Each echo takes a pass at least: the next host's session outlives the passes that ran the reset.
    for (int pass = 0; pass < 3; ++pass) {
        ASSERT_EQ(zh::send_keep_alive(next), zh::status::ok) << next.error;
        EXPECT_EQ(next_block(next), keep_alive_echo) << "the next connection was ended";
    }
    const std::vector<callback_event> all = events();
    EXPECT_EQ(count_of(all, callback_event::disconnect, 0), 1) << "only the first host's connection ended";
    EXPECT_EQ(count_of(all, callback_event::connect, 0), 1);
}

} // namespace
