// TLV commands from a host in a plain and in a secure session: replies and their order, the outbound
// queue's limit, read commands with any value, LED, buzzer and output bit commands, and the administrator
// commands that only a session with the administrator key may run.
#include <ostream>
#include <string>
#include <vector>

#include "app_session.h"
#include "zelktcp/zelktcp_rdr_simul.h"

namespace zh = zelktcp_host;

namespace {

const char identity_reply[] = "810008747134382F524452";     // tag 81 00, "tq48/RDR"
const char identity_short_reply[] = "0108747134382F524452"; // tag 01, "tq48/RDR"
const char reader_id_reply[] = "0306000000000001";          // tag 03, reader 0's ID

class app_command_test : public app_e2e_test, public ::testing::WithParamInterface<session_kind> {};

TEST_P(app_command_test, identity_and_version_are_answered_in_the_order_asked) {
    start_readers(1);
    zh::connection conn;
    open_session(conn, GetParam());
    const std::vector<uint8_t> reads = {0x01, 0x00, /* identity */ 0x02, 0x00 /* version */};
    ASSERT_EQ(zh::send_data(conn, reads), zh::status::ok) << conn.error;
    EXPECT_EQ(next_block(conn), identity_short_reply);
    // The reply has to come in the frame type of its session, so a plain frame inside a secure
    // session fails here even when its contents are right.
    const uint8_t expected_type =
        GetParam() == session_kind::plain ? zh::type_reader_i_block : zh::type_reader_is_block;
    EXPECT_EQ(conn.last_frame.bytes[1], expected_type) << "type byte of the reply frame";
    EXPECT_EQ(next_block(conn), version_reply);
    expect_nothing_queued(conn);
}

TEST_P(app_command_test, five_reads_in_one_block_give_four_replies) {
    start_readers(1);
    zh::connection conn;
    open_session(conn, GetParam());
    const std::vector<uint8_t> reads = {
        0x00, 0x00, // identity, two-byte reply tag
        0x01, 0x00, // identity
        0x02, 0x00, // version
        0x03, 0x00, // reader ID
        0x01, 0x00, // identity: the outbound queue holds four blocks, this reply is dropped
    };
    ASSERT_EQ(zh::send_data(conn, reads), zh::status::ok) << conn.error;
    EXPECT_EQ(next_block(conn), identity_reply);
    EXPECT_EQ(next_block(conn), identity_short_reply);
    EXPECT_EQ(next_block(conn), version_reply);
    EXPECT_EQ(next_block(conn), reader_id_reply);
    expect_nothing_queued(conn);
    // Five trace lines against four replies show that the last command was still carried out and
    // that just its reply was lost.
    expect_lines_in_order({"# T=00 L=00 V=\r\n", "# T=01 L=00 V=\r\n", "# T=02 L=00 V=\r\n",
                           "# T=03 L=00 V=\r\n", "# T=01 L=00 V=\r\n"});
}

struct read_case {
    const char *name;
    std::vector<uint8_t> tlv;
    std::string reply;
};

// Builds a read command whose value counts up from A0: length 6 gives A0 to A5, length 60 gives A0
// to DB. The length must match the bytes added, or the rest would be parsed as further commands.
std::vector<uint8_t> read_with_value(uint8_t tag, uint8_t length) {
    std::vector<uint8_t> tlv = {tag, length};
    for (uint8_t i = 0; i < length; ++i)
        tlv.push_back(static_cast<uint8_t>(0xA0 + i));
    return tlv;
}

// Within a tag the expected reply is the same for all values, since a read ignores what it
// carries. The value 0B 02 5A A5 has the form of a command itself and must be skipped as data, not
// run.
const read_case read_cases[] = {
    {"identity, empty", {0x00, 0x00}, identity_reply},
    {"identity, one byte", {0x00, 0x01, 0xFF}, identity_reply},
    {"identity, sixty bytes", read_with_value(0x00, 60), identity_reply},
    {"short identity, empty", {0x01, 0x00}, identity_short_reply},
    {"short identity, a value holding a reset", {0x01, 0x04, 0x0B, 0x02, 0x5A, 0xA5}, identity_short_reply},
    {"version, empty", {0x02, 0x00}, version_reply},
    {"version, two bytes", {0x02, 0x02, 0x00, 0x00}, version_reply},
    {"reader ID, empty", {0x03, 0x00}, reader_id_reply},
    {"reader ID, six bytes", read_with_value(0x03, 6), reader_id_reply},
    {"reader ID, sixty bytes", read_with_value(0x03, 60), reader_id_reply},
};

// The reply is taken before the next command is sent, so the queue's limit of four blocks does not
// come into play. An extra reply would shift the later comparisons or be found at the end.
TEST_P(app_command_test, every_read_command_is_answered_whatever_value_it_carries) {
    start_readers(1);
    zh::connection conn;
    open_session(conn, GetParam());
    for (const read_case &c : read_cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(zh::send_data(conn, c.tlv), zh::status::ok) << conn.error;
        EXPECT_EQ(next_block(conn), c.reply) << "sent " << hex_of(c.tlv.data(), c.tlv.size());
    }
    expect_nothing_queued(conn);
}

// Shared by the LED, buzzer and output bit tables. An empty `calls` means that the callback must
// not be called at all, which differs from a call with 0.
struct indication_case {
    const char *name;
    std::vector<uint8_t> tlv;
    const char *calls; // led_log or buzzer_log after the command
};

// Register 0x63 is 0, so led_mode is 0x00: the third LED is 5 when both host values are 0, else 0.
const indication_case led_cases[] = {
    {"idle", {0xD0, 0x00, 0x00}, "500/0/300 500/FFFF/500"},
    {"unlimited", {0xD0, 0x00, 0x02, 0x01, 0x02}, "21/0/300 21/FFFF/21"},
    {"3 is shown as 4", {0xD0, 0x00, 0x02, 0x03, 0x03}, "44/0/300 44/FFFF/44"},
    {"both values 0 is the idle code", {0xD0, 0x00, 0x02, 0x00, 0x00}, "500/0/300 500/FFFF/500"},
    {"host value above 15 is not masked", {0xD0, 0x00, 0x02, 0x12, 0x00}, "12/0/300 12/FFFF/12"},
    {"5 seconds", {0xD0, 0x00, 0x04, 0x02, 0x00, 0x00, 0x05}, "2/1388/300"},
    {"0 seconds is unlimited", {0xD0, 0x00, 0x04, 0x01, 0x01, 0x00, 0x00}, "11/0/300 11/FFFF/11"},
    {"65 seconds", {0xD0, 0x00, 0x04, 0x01, 0x00, 0x00, 0x41}, "1/FDE8/300"},
    {"66 seconds saturate", {0xD0, 0x00, 0x04, 0x01, 0x00, 0x00, 0x42}, "1/FFFF/300"},
    {"256 seconds saturate", {0xD0, 0x00, 0x04, 0x01, 0x00, 0x01, 0x00}, "1/FFFF/300"},
    {"65535 seconds saturate", {0xD0, 0x00, 0x04, 0x01, 0x00, 0xFF, 0xFF}, "1/FFFF/300"},
    {"one value byte ignored", {0xD0, 0x00, 0x01, 0x01}, ""},
    {"three value bytes ignored", {0xD0, 0x00, 0x03, 0x01, 0x01, 0x01}, ""},
    {"five value bytes ignored", {0xD0, 0x00, 0x05, 0x01, 0x01, 0x00, 0x05, 0x00}, ""},
    {"second tag byte 01 ignored", {0xD0, 0x01, 0x02, 0x01, 0x01}, ""},
};

// The first field of a logged call reads, in hex, as third LED, second host value, first host
// value: 01 02 gives 21, and with both 0 the third LED makes it 500. Four value bytes add the
// seconds, high byte first, logged in milliseconds: 5 gives 1388, 65 gives FDE8, and 66 would be
// 66000, above 65535, so it stays at FFFF. Without a time, or with 0 seconds, two calls are
// expected, the second with FFFF.
TEST_P(app_command_test, led_commands_reach_on_led_with_their_codes) {
    start_readers(1);
    zh::connection conn;
    open_session(conn, GetParam());
    for (const indication_case &c : led_cases) {
        SCOPED_TRACE(c.name);
        clear_events();
        // A fatal failure inside a helper ends just the helper, so this wrapper is needed to end
        // the test as well.
        ASSERT_NO_FATAL_FAILURE(exchange(conn, c.tlv));
        EXPECT_EQ(led_log(0), c.calls) << "sent " << hex_of(c.tlv.data(), c.tlv.size());
    }
}

// Register 0x64 is 0: the short durations.
const indication_case buzzer_cases[] = {
    {"code 1", {0xD1, 0x00, 0x01, 0x01}, "5000"},
    {"code 2", {0xD1, 0x00, 0x01, 0x02}, "200"},
    {"code 3", {0xD1, 0x00, 0x01, 0x03}, "700"},
    {"code 0", {0xD1, 0x00, 0x01, 0x00}, "0"},
    {"code 9", {0xD1, 0x00, 0x01, 0x09}, "0"},
    {"any second tag byte", {0xD1, 0x7F, 0x01, 0x01}, "5000"},
    {"empty value ignored", {0xD1, 0x00, 0x00}, ""},
    {"two value bytes ignored", {0xD1, 0x00, 0x02, 0x01, 0x01}, ""},
    {"two commands in one block", {0xD1, 0x00, 0x01, 0x03, 0xD1, 0x00, 0x01, 0x01}, "700 5000"},
};

// Unknown codes such as 0 and 9 still reach the callback, with duration 0, while a value of the
// wrong length gives no call. The LED log is checked too, so that a buzzer command cannot touch
// the LEDs unnoticed.
TEST_P(app_command_test, buzzer_commands_reach_on_buzzer_with_their_durations) {
    start_readers(1);
    zh::connection conn;
    open_session(conn, GetParam());
    for (const indication_case &c : buzzer_cases) {
        SCOPED_TRACE(c.name);
        clear_events();
        ASSERT_NO_FATAL_FAILURE(exchange(conn, c.tlv));
        EXPECT_EQ(buzzer_log(0), c.calls) << "sent " << hex_of(c.tlv.data(), c.tlv.size());
        EXPECT_EQ(led_log(0), "");
    }
}

// In order: the output bit starts at 0, and only a change sounds the buzzer, 20 ms.
const indication_case output_steps[] = {
    {"00 keeps 0", {0x0A, 0x01, 0x00}, ""},
    {"01 sets it", {0x0A, 0x01, 0x01}, "20"},
    {"01 again", {0x0A, 0x01, 0x01}, ""},
    {"FE clears it: only bit 0 counts", {0x0A, 0x01, 0xFE}, "20"},
    {"03 sets it", {0x0A, 0x01, 0x03}, "20"},
    {"empty value ignored", {0x0A, 0x00}, ""},
    {"the first of two bytes counts", {0x0A, 0x02, 0x00, 0x01}, "20"},
    {"set and clear in one block", {0x0A, 0x01, 0x01, 0x0A, 0x01, 0x00}, "20 20"},
};

// The steps share one session because each depends on the bit left by the one before. FE has bit 0
// clear, so it turns 1 into 0 and sounds; 03 has it set and turns it back. The empty value leaves
// 1, so the following 00 is a change again. Reordering the table would alter the expected calls.
TEST_P(app_command_test, output_bit_changes_sound_the_buzzer_once) {
    start_readers(1);
    zh::connection conn;
    open_session(conn, GetParam());
    for (const indication_case &c : output_steps) {
        SCOPED_TRACE(c.name);
        clear_events();
        ASSERT_NO_FATAL_FAILURE(exchange(conn, c.tlv));
        EXPECT_EQ(buzzer_log(0), c.calls) << "sent " << hex_of(c.tlv.data(), c.tlv.size());
    }
}

// The operator key stands for the secure sessions here, since these commands need no
// administrator. The printed name becomes part of the test name, so it has to be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(sessions, app_command_test,
                         ::testing::Values(session_kind::plain, session_kind::operator_key),
                         [](const auto &info) { return std::string(session_name(info.param)); });

// Register 0x63 starts at 0x60 (led_mode 0x60); the LED command 0xD0 0x00 with 02 00 after the command
// under test shows whether the register changed.
const char led_probe_unchanged[] = "102/0/300 102/FFFF/102";
// With register 0x63 at 0 the third LED is 0 and the code is 002, logged as 2; with 0x60 it is 1,
// giving 102. Writing 00 and restoring the defaults both end at 0, so one expectation serves both
// commands.
const char led_probe_changed[] = "2/0/300 2/FFFF/2";
const std::vector<uint8_t> led_probe = {0xD0, 0x00, 0x02, 0x02, 0x00};

// The start value has to differ from the default 0, or a restore of the defaults would leave
// nothing to see.
void push_led_mode_60() {
    const unsigned char led_mode_60 = 0x60;
    EXPECT_EQ(ZelkTcp_ReaderPushConfig(0, 0x63, &led_mode_60, 1), 1);
}

// `refused` and `changes` are separate because a command can be allowed and still do nothing, as
// an administrator's empty write does.
struct admin_case {
    const char *name;
    session_kind session;
    std::vector<uint8_t> command;
    const char *trace; // the command's own trace line
    bool refused;      // the " !admin" line follows, and nothing changes
    bool changes;
};

// The key is checked before the value: an empty write, or defaults with a value, is refused
// without the administrator key although it would change nothing with it. The operator key gives
// no more rights here than a plain session.
const admin_case admin_cases[] = {
    {.name = "write_plain",
     .session = session_kind::plain,
     .command = {0x0D, 0x02, 0x63, 0x00},
     .trace = "# T=0D L=02 V=6300\r\n",
     .refused = true,
     .changes = false},
    {.name = "write_operator",
     .session = session_kind::operator_key,
     .command = {0x0D, 0x02, 0x63, 0x00},
     .trace = "# T=0D L=02 V=6300\r\n",
     .refused = true,
     .changes = false},
    {.name = "write_administrator",
     .session = session_kind::admin_key,
     .command = {0x0D, 0x02, 0x63, 0x00},
     .trace = "# T=0D L=02 V=6300\r\n",
     .refused = false,
     .changes = true},
    {.name = "empty_write_plain",
     .session = session_kind::plain,
     .command = {0x0D, 0x00},
     .trace = "# T=0D L=00 V=\r\n",
     .refused = true,
     .changes = false},
    {.name = "empty_write_administrator",
     .session = session_kind::admin_key,
     .command = {0x0D, 0x00},
     .trace = "# T=0D L=00 V=\r\n",
     .refused = false,
     .changes = false},
    {.name = "defaults_plain",
     .session = session_kind::plain,
     .command = {0x0C, 0x00},
     .trace = "# T=0C L=00 V=\r\n",
     .refused = true,
     .changes = false},
    {.name = "defaults_operator",
     .session = session_kind::operator_key,
     .command = {0x0C, 0x00},
     .trace = "# T=0C L=00 V=\r\n",
     .refused = true,
     .changes = false},
    {.name = "defaults_administrator",
     .session = session_kind::admin_key,
     .command = {0x0C, 0x00},
     .trace = "# T=0C L=00 V=\r\n",
     .refused = false,
     .changes = true},
    {.name = "defaults_with_a_value_operator",
     .session = session_kind::operator_key,
     .command = {0x0C, 0x01, 0x00},
     .trace = "# T=0C L=01 V=00\r\n",
     .refused = true,
     .changes = false},
    {.name = "defaults_with_a_value_administrator",
     .session = session_kind::admin_key,
     .command = {0x0C, 0x01, 0x00},
     .trace = "# T=0C L=01 V=00\r\n",
     .refused = false,
     .changes = false},
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of admin_case.
// Without it a failure would print the struct's raw bytes.
void PrintTo(const admin_case &c, std::ostream *out) {
    *out << c.name;
}

class app_admin_test : public app_e2e_test, public ::testing::WithParamInterface<admin_case> {};

TEST_P(app_admin_test, runs_only_in_a_session_with_the_administrator_key) {
    const admin_case &c = GetParam();
    start_readers(1, test_timing, push_led_mode_60);
    zh::connection conn;
    open_session(conn, c.session);
    // Cleared once the session is open, so that lines and callbacks from opening it cannot mix
    // with those of the command.
    clear_console();
    clear_events();
    // Command and probe travel in one block, so the probe runs directly after the command and its
    // LED code shows the register as the command left it.
    std::vector<uint8_t> block = c.command;
    block.insert(block.end(), led_probe.begin(), led_probe.end());
    ASSERT_NO_FATAL_FAILURE(exchange(conn, block));
    EXPECT_EQ(led_log(0), c.changes ? led_probe_changed : led_probe_unchanged);
    const std::string refusal = std::string("# T=") + (c.command[0] == 0x0C ? "0C" : "0D") + " !admin\r\n";
    const char probe_trace[] = "# T=D000 L=02 V=0200\r\n";
    if (c.refused) {
        expect_lines_in_order({c.trace, refusal, probe_trace});
    } else {
        // The probe's trace line follows the command's lines, so a refusal would have arrived before it.
        expect_lines_in_order({c.trace, probe_trace});
        EXPECT_EQ(console_text().find("!admin"), std::string::npos) << console_text();
    }
}

// This goes the other way from the cases above: the register starts at 0 and is written to 0x60.
// The probe constants therefore appear in reverse, "changed" before the write and "unchanged"
// after it, as they stand for the values 0 and 0x60.
TEST_F(app_e2e_test, led_mode_written_by_an_administrator_applies_from_the_next_led_command) {
    start_readers(1);
    zh::connection conn;
    open_session(conn, session_kind::admin_key);
    clear_events();
    ASSERT_NO_FATAL_FAILURE(exchange(conn, led_probe));
    EXPECT_EQ(led_log(0), led_probe_changed) << "led_mode 0x00 before the write";
    clear_events();
    ASSERT_NO_FATAL_FAILURE(exchange(conn, {0x0D, 0x02, 0x63, 0x60}));
    EXPECT_EQ(led_log(0), "") << "writing the register re-sends nothing";
    ASSERT_NO_FATAL_FAILURE(exchange(conn, led_probe));
    EXPECT_EQ(led_log(0), led_probe_unchanged) << "led_mode 0x60 after the write";
}

// Case names become test names, so they use underscores, unlike the names in the tables above,
// which are just shown in traces.
INSTANTIATE_TEST_SUITE_P(admin_commands, app_admin_test, ::testing::ValuesIn(admin_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
