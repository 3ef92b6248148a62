#include "app/tlv_commands.h"

#include <vector>

#include "app/config_registers.h"
#include "app_fixture.h"
#include "core/block_queue.h"
#include "trace/console.h"
#include "zelktcp/zelktcp_rdr_simul.h"

namespace {

class tlv_commands_test : public app_test {
  protected:
    void SetUp() override {
        app_test::SetUp();
        // Replies are refused unless the link state allows them, so the tests start with the host
        // present, and those about an absent host change it themselves.
        working_set.host_link_state = host_present;
    }
    // The console output of executing `payload`.
    std::string traced(std::initializer_list<uint8_t> payload, uint32_t admin = 0) {
        return console_of([&] { execute(payload, admin); });
    }
};

constexpr const char *identity_reply = "01 08 74 71 34 38 2F 52 44 52"; // tag 01, L 8, "tq48/RDR"
constexpr const char *version_reply = "02 03 01 00 00";                 // tag 02, L 3, version 1.0.0

TEST_F(tlv_commands_test, an_empty_payload_executes_nothing_and_traces_nothing) {
    EXPECT_EQ(traced({}), "");
    EXPECT_EQ(payloads_hex(take_outbound()), "");
}

TEST_F(tlv_commands_test, two_reads_are_answered_in_order_each_in_its_own_i_block) {
    execute({0x01, 0x00, /* identity */ 0x02, 0x00 /* version */});
    const std::vector<link_block> replies = take_outbound();
    ASSERT_EQ(replies.size(), 2u) << payloads_hex(replies);
    EXPECT_EQ(payload_hex(replies[0]), identity_reply);
    EXPECT_EQ(payload_hex(replies[1]), version_reply);
    for (const link_block &reply : replies) {
        EXPECT_EQ(reply.type, 0x00) << "I-Block";
        EXPECT_EQ(reply.admin, 0u);
        // The unused rest of the payload has to be zero, so that no bytes of an earlier reply
        // remain behind the current one.
        for (size_t i = reply.length; i < block_payload_capacity; ++i) {
            EXPECT_EQ(reply.payload[i], 0x00) << "payload byte " << i << " past the TLV";
        }
    }
}

struct read_case {
    const char *name;
    std::vector<uint8_t> payload;
    const char *reply;
};

TEST_F(tlv_commands_test, reads_are_answered_whatever_value_they_carry) {
    working_set.reader_id = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    // Tag 00 is the odd one out: it returns the same identity text as tag 01, but under the
    // two-byte tag 81 00. The values sent along are skipped by their length and do not affect any
    // answer.
    const read_case cases[] = {
        {"00: identity with two-byte tag 81 00", {0x00, 0x00}, "81 00 08 74 71 34 38 2F 52 44 52"},
        {"00 with a value", {0x00, 0x02, 0xAA, 0xBB}, "81 00 08 74 71 34 38 2F 52 44 52"},
        {"01 with a value", {0x01, 0x01, 0xFF}, identity_reply},
        {"02 with a value", {0x02, 0x03, 0xAA, 0xBB, 0xCC}, version_reply},
        {"03: the working set's reader_id", {0x03, 0x00}, "03 06 11 22 33 44 55 66"},
    };
    for (const read_case &c : cases) {
        SCOPED_TRACE(c.name);
        tlv_execute(c.payload.data(), static_cast<uint8_t>(c.payload.size()), 0);
        EXPECT_EQ(payloads_hex(take_outbound()), c.reply);
    }
}

TEST_F(tlv_commands_test, five_reads_queue_four_replies_and_drop_the_fifth) {
    // Five complete reads of two bytes each. The queue has room for four replies, so the last
    // identity read is the one lost, and the replies already queued keep their order.
    execute({0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00});
    EXPECT_EQ(queue_count(working_set.outbound_queue), outbound_capacity);
    EXPECT_EQ(payloads_hex(take_outbound()),
              std::string(identity_reply) + " | " + version_reply +
                  " | 03 06 00 00 00 00 00 00 | 81 00 08 74 71 34 38 2F 52 44 52");
}

struct walk_case {
    const char *name;
    std::vector<uint8_t> payload;
    const char *trace;
    const char *replies;
};

// Length is checked before an entry is traced or executed, so an incomplete one leaves no trace
// line. In 01 00 02 05 01 the first read is answered, then tag 02 claims five value bytes where
// one is left, and the walk ends.
TEST_F(tlv_commands_test, a_truncated_tlv_ends_the_walk_silently_after_the_ones_before_it) {
    const walk_case cases[] = {
        {.name = "two-byte tag cut after its first byte", .payload = {0x81}, .trace = "", .replies = ""},
        {.name = "two-byte tag without length", .payload = {0x81, 0x00}, .trace = "", .replies = ""},
        {.name = "one-byte tag without length", .payload = {0x01}, .trace = "", .replies = ""},
        {.name = "read, then a tag without length",
         .payload = {0x02, 0x00, 0x01},
         .trace = "# T=02 L=00 V=\r\n",
         .replies = version_reply},
        {.name = "read, then a value running past the end",
         .payload = {0x01, 0x00, 0x02, 0x05, 0x01},
         .trace = "# T=01 L=00 V=\r\n",
         .replies = identity_reply},
        {.name = "a value ending exactly at the end is executed",
         .payload = {0x02, 0x02, 0xAA, 0xBB},
         .trace = "# T=02 L=02 V=AABB\r\n",
         .replies = version_reply},
        {.name = "length 255 in a short payload", .payload = {0x01, 0xFF, 0x00}, .trace = "", .replies = ""},
    };
    // The length 255 case tests the width of the sum: header 2 plus 255 is 257, which in eight
    // bits would wrap to 1 and seem to fit the three-byte payload.
    for (const walk_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string console =
            console_of([&] { tlv_execute(c.payload.data(), static_cast<uint8_t>(c.payload.size()), 0); });
        EXPECT_EQ(console, c.trace);
        EXPECT_EQ(payloads_hex(take_outbound()), c.replies);
    }
}

TEST_F(tlv_commands_test, each_tlv_is_traced_with_its_tag_length_and_value_in_hex) {
    EXPECT_EQ(traced({0xD0, 0x00, 0x02, 0x01, 0x02}), "# T=D000 L=02 V=0102\r\n");
    // 7E is taken as a one-byte tag and E5 as the first half of a two-byte tag. An unknown tag
    // must still be measured correctly, or the walk would lose its place for the entries after it.
    EXPECT_EQ(traced({0x7E, 0x01, 0xFF, /* unknown, still traced */ 0xE5, 0x77, 0x00}),
              "# T=7E L=01 V=FF\r\n# T=E577 L=00 V=\r\n");
}

TEST_F(tlv_commands_test, without_the_application_trace_bit_nothing_is_traced) {
    // All other trace bits are set, so the silence depends on this one bit alone. The payload
    // includes two administrator commands, whose refusal line is governed by the same bit.
    trace_flags = static_cast<uint16_t>(0xFFFF & ~trace_application);
    EXPECT_EQ(traced({0x01, 0x00, 0x0C, 0x00, 0x0D, 0x01, 0x63}), "");
    EXPECT_EQ(payloads_hex(take_outbound()), identity_reply);
}

// Each step builds on the bit left by the previous one: 0 to 0 is silent, 0 to 1 buzzes, 1 to 1 is
// silent, and FE, whose bit 0 is 0, brings it back to 0 with a second buzz.
TEST_F(tlv_commands_test, the_output_bit_buzzes_20_ms_only_when_it_changes) {
    execute({0x0A, 0x01, 0x00});
    EXPECT_EQ(buzzer_log(), "") << "0 onto a fresh 0";
    execute({0x0A, 0x01, 0x01});
    execute({0x0A, 0x01, 0x01});
    EXPECT_EQ(buzzer_log(), "20") << "1 twice buzzes once";
    EXPECT_EQ(working_set.output_bit, 1);
    execute({0x0A, 0x02, 0xFE, 0x01});
    EXPECT_EQ(working_set.output_bit, 0) << "only bit 0 of the first value byte counts";
    EXPECT_EQ(buzzer_log(), "20 20");
    execute({0x0A, 0x00});
    EXPECT_EQ(working_set.output_bit, 0) << "an empty value changes nothing";
    EXPECT_EQ(buzzer_log(), "20 20");
    EXPECT_EQ(payloads_hex(take_outbound()), "") << "the output bit is not answered";
}

TEST_F(tlv_commands_test, a_reset_without_its_confirmation_does_nothing) {
    const std::string console =
        traced({0x0B, 0x01, ZELKTCP_RESET_CONFIRMATION_0, /* too short */
                0x0B, 0x02, ZELKTCP_RESET_CONFIRMATION_1, ZELKTCP_RESET_CONFIRMATION_0, 0x0B, 0x02,
                ZELKTCP_RESET_CONFIRMATION_0, 0x00, 0x01, 0x00});
    EXPECT_EQ(working_set.reset_pending, 0);
    EXPECT_EQ(console.find("cpu_reset"), std::string::npos) << console;
    EXPECT_EQ(payloads_hex(take_outbound()), identity_reply) << "the walk goes on after an ignored reset";
}

// The reset only sets a mark and writes its line; the test goes on running afterwards. The two
// entries behind it would leave a reply, a set output bit and a buzz if the walk had not ended
// there.
TEST_F(tlv_commands_test, an_accepted_reset_marks_the_reader_and_ends_the_block) {
    const std::string console =
        traced({0x0B, 0x02, ZELKTCP_RESET_CONFIRMATION_0, ZELKTCP_RESET_CONFIRMATION_1, /* reset */
                0x01, 0x00, /* identity, not executed */ 0x0A, 0x01, 0x01 /* output bit, not executed */});
    EXPECT_EQ(working_set.reset_pending, 1);
    EXPECT_EQ(console, "# T=0B L=02 V=5AA5\r\n---- cpu_reset_delayed ----\n");
    EXPECT_EQ(payloads_hex(take_outbound()), "");
    EXPECT_EQ(working_set.output_bit, 0);
    EXPECT_EQ(buzzer_log(), "");
}

TEST_F(tlv_commands_test, the_reset_line_is_written_without_any_trace_bit) {
    trace_flags = 0;
    // The value has three bytes, so the first two decide and an extra one does no harm. With
    // tracing off, the line of the reset itself is all that remains.
    EXPECT_EQ(traced({0x0B, 0x03, ZELKTCP_RESET_CONFIRMATION_0, ZELKTCP_RESET_CONFIRMATION_1, 0x00}),
              "---- cpu_reset_delayed ----\n");
    EXPECT_EQ(working_set.reset_pending, 1);
}

TEST_F(tlv_commands_test, administrator_commands_without_the_admin_flag_write_the_admin_line_only) {
    // 20 differs from both the default 0F and the 60 that the refused command tries to write, so
    // either effect would be visible.
    working_set.config.led_mode_register = 0x20;
    EXPECT_EQ(traced({0x0C, 0x00}), "# T=0C L=00 V=\r\n# T=0C !admin\r\n");
    // The flag is checked before the value: even a load-defaults command whose value would make it
    // ineffective gets the refusal line.
    EXPECT_EQ(traced({0x0C, 0x01, 0x00}), "# T=0C L=01 V=00\r\n# T=0C !admin\r\n") << "whatever its value";
    EXPECT_EQ(traced({0x0D, 0x02, 0x63, 0x60}), "# T=0D L=02 V=6360\r\n# T=0D !admin\r\n");
    EXPECT_EQ(traced({0x0D, 0x00}), "# T=0D L=00 V=\r\n# T=0D !admin\r\n");
    EXPECT_EQ(working_set.config.led_mode_register, 0x20) << "neither defaults nor a write may happen";
    EXPECT_EQ(working_set.config.reg_71, 0);
}

TEST_F(tlv_commands_test, load_defaults_from_an_administrator_needs_an_empty_value) {
    execute({0x0C, 0x01, 0x00}, 1);
    EXPECT_EQ(working_set.config.reg_71, 0) << "a non-empty value does nothing";
    // These two registers have a default of 0, so they are first set to something else; otherwise
    // the checks below could not tell a reset from no action.
    working_set.config.tag_checksum = tag_checksum_mode;
    working_set.config.tag_control[1] = 0x80;
    EXPECT_EQ(traced({0x0C, 0x00}, 1), "# T=0C L=00 V=\r\n");
    EXPECT_EQ(working_set.config.led_mode_register, 0x0F);
    EXPECT_EQ(working_set.config.buzzer_register, 0x12);
    EXPECT_EQ(working_set.config.tag_checksum, 0x00);
    EXPECT_EQ(working_set.config.tag_control[1], 0x00);
    EXPECT_EQ(working_set.config.reg_71, 0x0019);
}

TEST_F(tlv_commands_test, write_register_from_an_administrator_writes_the_rest_of_the_value) {
    execute({0x0D, 0x02, 0x63, 0x60}, 1);
    EXPECT_EQ(working_set.config.led_mode_register, 0x60);
    // A two-byte register takes its high byte first: 01 02 is 1 * 256 + 2 = 258.
    execute({0x0D, 0x03, 0x71, 0x01, 0x02}, 1);
    EXPECT_EQ(working_set.config.reg_71, 258);
    // Neither an empty value nor a register number alone may write. Register 64 keeps its 0 here,
    // where loading defaults would have made it 12.
    execute({0x0D, 0x00}, 1);
    execute({0x0D, 0x01, 0x64}, 1);
    EXPECT_EQ(working_set.config.buzzer_register, 0x00)
        << "a register number without value bytes writes nothing";
}

struct counted_case {
    const char *name;
    std::vector<uint8_t> payload;
    uint32_t admin;
    unsigned long long commands;
    unsigned long long admin_refused;
};

TEST_F(tlv_commands_test, each_known_command_counts_once_whatever_its_value_and_other_tags_count_nothing) {
    const counted_case cases[] = {
        {.name = "every command anyone may give, with values they ignore",
         .payload = {0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x0A, 0x00, 0x0B, 0x00, 0xD0, 0x01, 0x00,
                     0xD1, 0x00, 0x00},
         .admin = 0,
         .commands = 8,
         .admin_refused = 0},
        {.name = "the administrator commands with rights",
         .payload = {0x0C, 0x01, 0x00, 0x0D, 0x00},
         .admin = 1,
         .commands = 2,
         .admin_refused = 0},
        {.name = "the administrator commands without rights",
         .payload = {0x0C, 0x00, 0x0D, 0x02, 0x63, 0x60},
         .admin = 0,
         .commands = 0,
         .admin_refused = 2},
        {.name = "tags without a command",
         .payload = {0x04, 0x00, 0x7F, 0x00, 0xD2, 0x00, 0x00, 0xB0, 0x00, 0x00},
         .admin = 0,
         .commands = 0,
         .admin_refused = 0},
        {.name = "after an accepted reset, nothing more",
         .payload = {0x0B, 0x02, ZELKTCP_RESET_CONFIRMATION_0, ZELKTCP_RESET_CONFIRMATION_1, 0x02, 0x00},
         .admin = 0,
         .commands = 1,
         .admin_refused = 0},
    };
    for (const counted_case &c : cases) {
        SCOPED_TRACE(c.name);
        working_set.counters = ZelkTcp_ReaderCounters{};
        tlv_execute(c.payload.data(), static_cast<uint8_t>(c.payload.size()), c.admin);
        EXPECT_EQ(working_set.counters.commands, c.commands);
        EXPECT_EQ(working_set.counters.admin_refused, c.admin_refused);
        take_outbound();
    }
}

struct led_command_case {
    const char *name;
    std::vector<uint8_t> payload;
    const char *calls;
};

// The value length selects the form: none for idle, two bytes for a pattern without a time limit,
// four for a pattern followed by seconds, high byte first. Other lengths are ignored, as is a
// second tag byte other than 00. The pattern bytes 01 02 appear as 21 in the log.
TEST_F(tlv_commands_test, the_led_command_by_value_length) {
    const led_command_case cases[] = {
        {"empty value: idle", {0xD0, 0x00, 0x00}, "500/0/300 500/FFFF/500"},
        {"2 bytes: unlimited", {0xD0, 0x00, 0x02, 0x01, 0x02}, "21/0/300 21/FFFF/21"},
        {"4 bytes: 5 s", {0xD0, 0x00, 0x04, 0x01, 0x02, 0x00, 0x05}, "21/1388/300"},
        {"4 bytes: 0 s is unlimited", {0xD0, 0x00, 0x04, 0x01, 0x02, 0x00, 0x00}, "21/0/300 21/FFFF/21"},
        {"4 bytes: 65 s", {0xD0, 0x00, 0x04, 0x01, 0x02, 0x00, 0x41}, "21/FDE8/300"},
        {"4 bytes: 66 s saturates at FFFF ms", {0xD0, 0x00, 0x04, 0x01, 0x02, 0x00, 0x42}, "21/FFFF/300"},
        {"4 bytes: 1 s above 16 bits of ms, no wrap",
         {0xD0, 0x00, 0x04, 0x01, 0x02, 0x01, 0x06},
         "21/FFFF/300"},
        {"4 bytes: FFFF s saturates", {0xD0, 0x00, 0x04, 0x01, 0x02, 0xFF, 0xFF}, "21/FFFF/300"},
        {"1 byte: ignored", {0xD0, 0x00, 0x01, 0x01}, ""},
        {"3 bytes: ignored", {0xD0, 0x00, 0x03, 0x01, 0x02, 0x03}, ""},
        {"second tag byte 01: ignored", {0xD0, 0x01, 0x02, 0x01, 0x02}, ""},
        {"second tag byte 01, empty: ignored", {0xD0, 0x01, 0x00}, ""},
    };
    // Seconds become milliseconds and are capped at FFFF: 5 s is 5000 or 1388, 65 s is 65000 or
    // FDE8, and 66 s is 66000, above 65535. With 0106, which is 262 s, a product cut to 16 bits
    // would give FF70 instead of the cap. Zero seconds means no limit and leads to the same calls
    // as the two-byte form.
    for (const led_command_case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_events();
        tlv_execute(c.payload.data(), static_cast<uint8_t>(c.payload.size()), 0);
        EXPECT_EQ(led_log(), c.calls);
    }
}

struct buzzer_case {
    const char *name;
    uint8_t register_64;
    std::vector<uint8_t> payload;
    const char *durations;
};

// Code 1 has a fixed duration; code 2 is lengthened by bit 7 of register 64 and code 3 by bit 6.
// The default 12 has neither bit set, so both stay short. A code without a duration still reaches
// the buzzer with 0 ms, whereas a value that is not exactly one byte long causes no call. Unlike
// the LED command, the second tag byte is not checked.
TEST_F(tlv_commands_test, the_buzzer_command_by_code_and_register_64) {
    const buzzer_case cases[] = {
        {.name = "code 1", .register_64 = 0x00, .payload = {0xD1, 0x00, 0x01, 0x01}, .durations = "5000"},
        {.name = "code 1, any second tag byte",
         .register_64 = 0x00,
         .payload = {0xD1, 0x7F, 0x01, 0x01},
         .durations = "5000"},
        {.name = "code 1 ignores the register",
         .register_64 = 0xC0,
         .payload = {0xD1, 0x00, 0x01, 0x01},
         .durations = "5000"},
        {.name = "code 2 short",
         .register_64 = 0x00,
         .payload = {0xD1, 0x00, 0x01, 0x02},
         .durations = "200"},
        {.name = "code 2 with bit 7",
         .register_64 = 0x80,
         .payload = {0xD1, 0x00, 0x01, 0x02},
         .durations = "500"},
        {.name = "code 2 ignores bit 6",
         .register_64 = 0x40,
         .payload = {0xD1, 0x00, 0x01, 0x02},
         .durations = "200"},
        {.name = "code 3 short",
         .register_64 = 0x00,
         .payload = {0xD1, 0x00, 0x01, 0x03},
         .durations = "700"},
        {.name = "code 3 with bit 6",
         .register_64 = 0x40,
         .payload = {0xD1, 0x00, 0x01, 0x03},
         .durations = "1200"},
        {.name = "code 3 ignores bit 7",
         .register_64 = 0x80,
         .payload = {0xD1, 0x00, 0x01, 0x03},
         .durations = "700"},
        {.name = "default register 12: short codes",
         .register_64 = 0x12,
         .payload = {0xD1, 0x00, 0x01, 0x02, 0xD1, 0x00, 0x01, 0x03},
         .durations = "200 700"},
        {.name = "code 9: 0 ms, still called",
         .register_64 = 0x00,
         .payload = {0xD1, 0x00, 0x01, 0x09},
         .durations = "0"},
        {.name = "code 0: 0 ms", .register_64 = 0xC0, .payload = {0xD1, 0x00, 0x01, 0x00}, .durations = "0"},
        {.name = "empty value: ignored", .register_64 = 0x00, .payload = {0xD1, 0x00, 0x00}, .durations = ""},
        {.name = "2 bytes: ignored",
         .register_64 = 0x00,
         .payload = {0xD1, 0x00, 0x02, 0x01, 0x01},
         .durations = ""},
    };
    for (const buzzer_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The duration is looked up when the command runs, so the register must be in place before
        // tlv_execute.
        working_set.config.buzzer_register = c.register_64;
        clear_events();
        tlv_execute(c.payload.data(), static_cast<uint8_t>(c.payload.size()), 0);
        EXPECT_EQ(buzzer_log(), c.durations);
    }
}

struct host_state_case {
    uint8_t host_link_state;
    bool queued;
};

TEST_F(tlv_commands_test, replies_are_queued_only_while_host_link_state_is_2_or_3) {
    // State 4 lies just above the accepted pair, so a test that only asked for at least 2 would
    // fail here.
    const host_state_case cases[] = {{0, false}, {1, false}, {2, true}, {3, true}, {4, false}};
    for (const host_state_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "host_link_state " << int{c.host_link_state});
        working_set.host_link_state = static_cast<host_link>(c.host_link_state);
        execute({0x02, 0x00});
        EXPECT_EQ(payloads_hex(take_outbound()), c.queued ? version_reply : "");
    }
}

TEST_F(tlv_commands_test, a_refused_reply_leaves_the_commands_other_effects) {
    working_set.host_link_state = host_absent;
    // The refused identity reply comes first and the output bit second, so the bit changes only if
    // the walk survives the refusal.
    execute({0x01, 0x00, 0x0A, 0x01, 0x01});
    EXPECT_EQ(working_set.output_bit, 1);
    EXPECT_EQ(payloads_hex(take_outbound()), "");
    working_set.host_link_state = host_present;
    execute({0x01, 0x00});
    // A single reply is expected: the one refused earlier was not stored for later.
    EXPECT_EQ(payloads_hex(take_outbound()), identity_reply) << "answered once the host is present again";
}

} // namespace
