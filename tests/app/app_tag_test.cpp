// Tags presented while no host is connected, or while the connected host does not count as present.
#include <cstdio>
#include <string>

#include "app_session.h"
#include "zelktcp/zelktcp_rdr_simul.h"

namespace zh = zelktcp_host;

namespace {

using app_tag_test = app_e2e_test;

const char card[] = "04A1B2C3";
const char card_event_b1[] = "B1000404A1B2C3";
const char removal_event[] = "B10000";

// Presence events as 0xB1 and removals reported, so both exports have an event to lose.
void push_removals_reported() {
    const unsigned char control[] = {0x00, 0x80};
    EXPECT_EQ(ZelkTcp_ReaderPushConfig(0, 0x60, control, sizeof control), 1);
}

TEST_F(app_tag_test, tag_exports_without_a_host_connection_return_0_and_write_no_line) {
    start_readers(1, test_timing, push_removals_reported);
    EXPECT_EQ(ZelkTcp_ReaderSendTag(0, card), 0) << "before any connection";
    EXPECT_EQ(ZelkTcp_ReaderSendTagRemoved(0), 0) << "before any connection";
    {
        zh::connection conn;
        open_session(conn, session_kind::plain);
    }
    ASSERT_TRUE(wait_event(callback_event::disconnect, 0)) << "the connection did not end";
    // The host reads as connected until on_disconnect has returned; the last line comes after that.
    ASSERT_TRUE(wait_console("RDR00:End of connection"));
    EXPECT_EQ(ZelkTcp_ReaderSendTag(0, card), 0) << "after the connection ended";
    EXPECT_EQ(ZelkTcp_ReaderSendTagRemoved(0), 0) << "after the connection ended";
    // Written after the exports returned, so any line of theirs arrives before it.
    std::printf("-- exports done --\n");
    std::fflush(stdout);
    ASSERT_TRUE(wait_console("-- exports done --\n"));
    const std::string text = console_text();
    EXPECT_EQ(text.find("Sending Tag"), std::string::npos) << text;
    EXPECT_EQ(text.find("Tag: "), std::string::npos) << text;
}

TEST_F(app_tag_test, tag_before_any_accepted_block_is_lost_and_the_export_returns_1) {
    start_readers(1, test_timing, push_removals_reported);
    zh::connection conn;
    connect(conn); // HELO received; nothing from the host accepted yet
    EXPECT_EQ(ZelkTcp_ReaderSendTag(0, card), 1);
    EXPECT_EQ(ZelkTcp_ReaderSendTagRemoved(0), 1);
    EXPECT_TRUE(wait_console("RDR00:Sending Tag 04A1B2C3\n"));
    EXPECT_TRUE(wait_console("Tag: 04A1B2C3\n")) << "the Tag line is written although the event is lost";
    ASSERT_EQ(zh::start_plain_session(conn), zh::status::ok) << conn.error;
    ASSERT_NO_FATAL_FAILURE(expect_nothing_queued(conn));
    // Now the host is present, and a tag reaches it.
    EXPECT_EQ(ZelkTcp_ReaderSendTag(0, card), 1);
    EXPECT_EQ(next_block(conn), card_event_b1);
    EXPECT_EQ(ZelkTcp_ReaderSendTagRemoved(0), 1);
    EXPECT_EQ(next_block(conn), removal_event);
}

void push_checksum_and_removals() {
    push_removals_reported();
    const unsigned char checksum_mode = 2;
    EXPECT_EQ(ZelkTcp_ReaderPushConfig(0, 0x6A, &checksum_mode, 1), 1);
}

TEST_F(app_tag_test, defaults_loaded_by_an_administrator_end_the_checksum_and_the_removal_events) {
    start_readers(1, test_timing, push_checksum_and_removals);
    zh::connection conn;
    open_session(conn, session_kind::admin_key);
    EXPECT_EQ(ZelkTcp_ReaderSendTag(0, card), 1);
    EXPECT_EQ(next_block(conn), "B10005D404A1B2C3") << "checksum D4 in front";
    EXPECT_EQ(ZelkTcp_ReaderSendTagRemoved(0), 1);
    EXPECT_EQ(next_block(conn), removal_event);
    ASSERT_NO_FATAL_FAILURE(exchange(conn, {0x0C, 0x00}));
    EXPECT_EQ(ZelkTcp_ReaderSendTag(0, card), 1);
    EXPECT_EQ(next_block(conn), "B0000404A1B2C3") << "no checksum, tag byte B0";
    EXPECT_EQ(ZelkTcp_ReaderSendTagRemoved(0), 1);
    ASSERT_NO_FATAL_FAILURE(expect_nothing_queued(conn)) << "removals are no longer reported";
}

// A host deadline a test can wait out.
constexpr timing_settings short_deadline = {5000, 300, 100, 1};
constexpr int host_lost_code = 0x074;

TEST_F(app_tag_test, tag_after_the_host_deadline_is_lost_and_the_export_returns_1) {
    start_readers(1, short_deadline, push_removals_reported);
    zh::connection conn;
    open_session(conn, session_kind::operator_key);
    clear_events();
    ASSERT_TRUE(wait_event(callback_event::led, 0, host_lost_code)) << "the host deadline did not pass";
    ZelkTcp_ReaderStatus status{};
    ASSERT_EQ(ZelkTcp_GetReaderStatus(0, &status), 1);
    EXPECT_EQ(status.connected, 1) << "the TCP connection stays open while the host is absent";
    EXPECT_EQ(status.host_present, 0);
    clear_console();
    EXPECT_EQ(ZelkTcp_ReaderSendTag(0, card), 1);
    EXPECT_EQ(ZelkTcp_ReaderSendTagRemoved(0), 1);
    EXPECT_TRUE(wait_console("Tag: 04A1B2C3\n"));
    // The keep-alive makes the host present again; an event kept from before would come first.
    ASSERT_NO_FATAL_FAILURE(expect_nothing_queued(conn));
}

} // namespace
