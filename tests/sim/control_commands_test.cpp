// The console commands that control the readers for a host's tests (fault, busy, counters, card): what
// good lines give, the message of bad ones, and the counters line.
#include <gtest/gtest.h>

#include "bad_lines.h"
#include "commands/command_table.h"
#include "output/counter_lines.h"

namespace {

// A fault as the library takes it, in the order of ZelkTcp_Fault's fields, for the table below.
struct fault_values {
    // Plain integers without names keep the rows short, but the values go by position: {1, 1,
    // 1000, 1, 0, 0x00} is direction, action, permille, count, param_ms and block_kind.
    int direction, action, permille, count, param_ms, block_kind;
};

// ZelkTcp_Fault is compared through this text, so one failed check shows all six fields of both
// sides at once.
std::string describe(const ZelkTcp_Fault &fault) {
    return "direction " + std::to_string(fault.direction) + " action " + std::to_string(fault.action) +
           " permille " + std::to_string(fault.permille) + " count " + std::to_string(fault.count) +
           " param_ms " + std::to_string(fault.param_ms) + " block_kind " + std::to_string(fault.block_kind);
}

// The reader is kept outside the fault values because the command carries it next to the fault,
// not in it.
struct fault_line {
    const char *line;
    uint8_t reader;
    fault_values want;
};

TEST(console_control_commands_test, fault_lines_give_the_library_fault) {
    const fault_line cases[] = {
        {.line = "fault 0 drop to-host", .reader = 0, .want = {1, 1, 1000, 0, 0, -1}},
        {.line = "fault 0 drop to-host kind=I count=1", .reader = 0, .want = {1, 1, 1000, 1, 0, 0x00}},
        {.line = "fault 63 delay to-reader delay_ms=250", .reader = 63, .want = {2, 2, 1000, 0, 250, -1}},
        {.line = "fault 63 delay to-reader delay=250", .reader = 63, .want = {2, 2, 1000, 0, 250, -1}},
        {.line = "fault 6 DELAY To_Reader Delay_Ms=7 KIND=Is PERMILLE=2 Count=3",
         .reader = 6,
         .want = {2, 2, 2, 3, 7, 0x20}},
        {.line = "fault 7 Drop TO-HOST", .reader = 7, .want = {1, 1, 1000, 0, 0, -1}},
        {.line = "fault 7 drop to_host", .reader = 7, .want = {1, 1, 1000, 0, 0, -1}},
        {.line = "fault 1 delay to-host delay=1", .reader = 1, .want = {1, 2, 1000, 0, 1, -1}},
        {.line = "fault 1 delay to-host delay_ms=60000", .reader = 1, .want = {1, 2, 1000, 0, 60000, -1}},
        {.line = "fault 2 corrupt to-reader permille=1 kind=is", .reader = 2, .want = {2, 3, 1, 0, 0, 0x20}},
        {.line = "fault 3 duplicate to-host kind=HELO", .reader = 3, .want = {1, 4, 1000, 0, 0, 0x40}},
        {.line = "fault 3 slice to-host", .reader = 3, .want = {1, 5, 1000, 0, 0, -1}},
        {.line = "fault 3 slice to-host delay_ms=1000 permille=500",
         .reader = 3,
         .want = {1, 5, 500, 0, 1000, -1}},
        {.line = "fault 4 close to-reader kind=HELO-OK", .reader = 4, .want = {2, 6, 1000, 0, 0, 0x50}},
        {.line = "  fault 5 reset to-host kind=AUTH count=2147483647 \r\n",
         .reader = 5,
         .want = {1, 7, 1000, 2147483647, 0, 0x70}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        console_command command{};
        std::string error;
        ASSERT_TRUE(command_parse(c.line, command, error)) << error;
        EXPECT_EQ(static_cast<int>(command_kind::fault), static_cast<int>(command.kind));
        EXPECT_EQ(c.reader, command.reader);
        EXPECT_FALSE(command.all_readers);
        const ZelkTcp_Fault want{.direction = c.want.direction,
                                 .action = c.want.action,
                                 .permille = c.want.permille,
                                 .count = c.want.count,
                                 .param_ms = c.want.param_ms,
                                 .block_kind = c.want.block_kind};
        EXPECT_EQ(describe(want), describe(command.fault.fault));
    }
}

// The defaults let a row name just what its command sets, and the test still compares each field,
// so a stray value in an unused one is found.
struct other_line {
    const char *line;
    command_kind kind;
    uint8_t reader;
    // Needed because reader is 0 both for "counters" and for "counters 0"; this flag is what tells
    // all readers from the first.
    bool all_readers = false;
    // False both for "busy 2 off" and for commands without this setting, so it has a meaning only
    // together with the kind.
    bool busy = false;
    const char *text = "";
    // Wide enough for the largest number in the rows below, 1048575, which doesn't fit 16 bits.
    unsigned long facility = 0, number = 0;
};

TEST(console_control_commands_test, clear_busy_counters_and_card_lines_give_their_command) {
    const other_line cases[] = {
        {.line = "fault 7 clear", .kind = command_kind::fault_clear, .reader = 7},
        {.line = "fault all clear", .kind = command_kind::fault_clear, .reader = 0, .all_readers = true},
        {.line = "busy 2 on", .kind = command_kind::busy, .reader = 2, .busy = true},
        {.line = "busy 2 off", .kind = command_kind::busy, .reader = 2},
        {.line = "counters", .kind = command_kind::counters, .reader = 0, .all_readers = true},
        {.line = "counters 12", .kind = command_kind::counters, .reader = 12},
        {.line = "card 0 w26 100 12345",
         .kind = command_kind::card,
         .reader = 0,
         .text = "w26",
         .facility = 100,
         .number = 12345},
        {.line = "card 1 w26 255 65535",
         .kind = command_kind::card,
         .reader = 1,
         .text = "w26",
         .facility = 255,
         .number = 65535},
        {.line = "card 1 w34 65535 65535",
         .kind = command_kind::card,
         .reader = 1,
         .text = "w34",
         .facility = 65535,
         .number = 65535},
        {.line = "card 1 w35 4095 1048575",
         .kind = command_kind::card,
         .reader = 1,
         .text = "w35",
         .facility = 4095,
         .number = 1048575},
        {.line = "card 1 w37 65535 524287",
         .kind = command_kind::card,
         .reader = 1,
         .text = "w37",
         .facility = 65535,
         .number = 524287},
        {.line = "card 1 w37 0 0", .kind = command_kind::card, .reader = 1, .text = "w37"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        console_command command{};
        std::string error;
        ASSERT_TRUE(command_parse(c.line, command, error)) << error;
        EXPECT_EQ(static_cast<int>(c.kind), static_cast<int>(command.kind));
        EXPECT_EQ(c.reader, command.reader);
        EXPECT_EQ(c.all_readers, command.all_readers);
        EXPECT_EQ(c.busy, command.busy);
        EXPECT_EQ(c.text, command.text);
        EXPECT_EQ(c.facility, command.facility);
        EXPECT_EQ(c.number, command.number);
    }
}

TEST(console_control_commands_test, bad_lines_say_why) {
    const char actions[] = " (drop, delay, corrupt, duplicate, slice, close, reset or clear)";
    const std::string missing_action = std::string("fault: missing ACTION") + actions;
    const std::string unknown_action = std::string("fault: unknown action 'jam'") + actions;
    const std::string misspelt_action =
        std::string("fault: unknown action 'dorp', did you mean drop?") + actions;
    const bad_line cases[] = {
        {"fault", "fault: missing READER"},
        {"fault 64 drop to-host", "fault: READER must be a number from 0 to 63 or all, not '64'"},
        {"fault every clear", "fault: READER must be a number from 0 to 63 or all, not 'every'"},
        {"fault 0", missing_action.c_str()},
        {"fault 0 jam to-host", unknown_action.c_str()},
        {"fault all drop to-host", "fault: all goes only with clear (fault all clear)"},
        {"fault 0 drop", "fault: missing DIRECTION (to-host or to-reader)"},
        {"fault 0 drop to-client", "fault: unknown direction 'to-client' (to-host or to-reader)"},
        {"fault 0 drop to-hots",
         "fault: unknown direction 'to-hots', did you mean to-host? (to-host or to-reader)"},
        {"fault 0 dorp to-host", misspelt_action.c_str()},
        {"fault 0 clear now", "fault: unexpected 'now'"},
        {"fault 0 drop to-host often",
         "fault: unknown setting 'often' (permille=, count=, delay_ms=, kind=)"},
        {"fault 0 drop to-host chance=5",
         "fault: unknown setting 'chance=5' (permille=, count=, delay_ms=, kind=)"},
        {"fault 0 drop to-host permile=5",
         "fault: unknown setting 'permile=5', did you mean permille=? (permille=, count=, delay_ms=, kind=)"},
        {"fault 0 drop to-host count",
         "fault: unknown setting 'count', did you mean count=? (permille=, count=, delay_ms=, kind=)"},
        {"fault 0 drop to-host count=1 count=2", "fault: count= given twice"},
        {"fault 0 delay to-host delay=1 Delay_ms=2", "fault: delay_ms= given twice"},
        {"fault 0 drop to-host permille=0", "fault: permille= must be from 1 to 1000, not '0'"},
        {"fault 0 drop to-host permille=1001", "fault: permille= must be from 1 to 1000, not '1001'"},
        {"fault 0 drop to-host permille=", "fault: permille= must be from 1 to 1000, not ''"},
        {"fault 0 drop to-host count=-1",
         "fault: count= must be a whole number (0: until cleared), not '-1'"},
        {"fault 0 drop to-host count=2147483648",
         "fault: count= must be a whole number (0: until cleared), not '2147483648'"},
        {"fault 0 delay to-host delay=1.5", "fault: delay_ms= must be a whole number of ms, not '1.5'"},
        {"fault 0 drop to-host kind=X", "fault: kind= must be I, IS, HELO, HELO-OK or AUTH, not 'X'"},
        {"fault 0 drop to-host kind=HLEO",
         "fault: kind= must be I, IS, HELO, HELO-OK or AUTH, not 'HLEO', did you mean HELO?"},
        {"fault 0 delay to-host", "fault: delay_ms= needs 1 to 60000 ms"},
        {"fault 0 delay to-host delay_ms=0", "fault: delay_ms= needs 1 to 60000 ms"},
        {"fault 0 delay to-host delay_ms=60001", "fault: delay_ms= needs 1 to 60000 ms"},
        {"fault 0 slice to-reader", "fault: slice acts only to-host"},
        {"fault 0 slice to-host delay_ms=1001",
         "fault: delay_ms= of a slice is the gap between pieces, 0 to 1000 ms"},
        {"fault 0 drop to-host delay_ms=5", "fault: delay_ms= goes only with delay and slice"},
        {"fault 0 drop to-reader kind=HELO", "fault: kind HELO is sent only to-host"},
        {"fault 0 drop to-host kind=HELO-OK", "fault: kind HELO-OK is sent only to-reader"},
        {"busy", "busy: missing READER"},
        {"busy 64 on", "busy: READER must be a number from 0 to 63, not '64'"},
        {"busy 0", "busy: missing on or off"},
        {"busy 0 yes", "busy: must be on or off, not 'yes'"},
        {"busy 0 on off", "busy: unexpected 'off'"},
        {"counters all", "counters: READER must be a number from 0 to 63, not 'all'"},
        {"counters 1 2", "counters: unexpected '2'"},
        {"card", "card: missing READER"},
        {"card x w26 1 1", "card: READER must be a number from 0 to 63, not 'x'"},
        {"card 0", "card: missing FORMAT (w26, w34, w35 or w37)"},
        {"card 0 H10301 1 1", "card: unknown format 'H10301' (w26, w34, w35 or w37)"},
        {"card 0 w62 1 1", "card: unknown format 'w62', did you mean w26? (w26, w34, w35 or w37)"},
        {"card 0 w26", "card: missing FACILITY"},
        {"card 0 w26 1", "card: missing NUMBER"},
        {"card 0 w26 256 1", "card: FACILITY must be from 0 to 255 for w26, not '256'"},
        {"card 0 w26 1 65536", "card: NUMBER must be from 0 to 65535 for w26, not '65536'"},
        {"card 0 w34 65536 1", "card: FACILITY must be from 0 to 65535 for w34, not '65536'"},
        {"card 0 w35 4096 1", "card: FACILITY must be from 0 to 4095 for w35, not '4096'"},
        {"card 0 w35 1 1048576", "card: NUMBER must be from 0 to 1048575 for w35, not '1048576'"},
        {"card 0 w37 1 524288", "card: NUMBER must be from 0 to 524287 for w37, not '524288'"},
        {"card 0 w26 -1 1", "card: FACILITY must be from 0 to 255 for w26, not '-1'"},
        {"card 0 w26 1 99999999999999999999999",
         "card: NUMBER must be from 0 to 65535 for w26, not '99999999999999999999999'"},
        {"card 0 w26 1 1 1", "card: unexpected '1'"},
    };
    expect_refused(cases);
}

TEST(console_control_commands_test, help_lists_the_new_commands) {
    const std::string help = console_help_text;
    for (const char *usage :
         {"  fault READER ACTION DIRECTION [permille=N] [count=N] [delay_ms=MS] [kind=KIND]\n",
          "  fault READER|all clear", "  busy READER on|off", "  counters [READER]",
          "  card READER FORMAT FACILITY NUMBER\n"}) {
        EXPECT_NE(std::string::npos, help.find(usage)) << "help lacks: " << usage << "\n" << help;
    }
}

TEST(console_control_commands_test, counters_line_names_every_field_in_order) {
    ZelkTcp_ReaderCounters counters{};
    counters.connections = 1;
    counters.connections_refused = 2;
    counters.frames_from_host = 3;
    counters.frames_to_host = 4;
    counters.bytes_from_host = 5;
    counters.bytes_to_host = 6;
    counters.frames_refused = 7;
    counters.auth_ok = 8;
    counters.auth_failed = 9;
    counters.commands = 10;
    counters.admin_refused = 11;
    counters.tags_sent = 12;
    counters.tags_dropped = 13;
    counters.idle_timeouts = 14;
    counters.faults_applied = 18446744073709551615ULL;
    EXPECT_EQ("sim RDR07 counters connections 1 refused 2 frames-from-host 3 frames-to-host 4 "
              "bytes-from-host 5 bytes-to-host 6 "
              "refused-frames 7 auth-ok 8 auth-failed 9 commands 10 admin-refused 11 tags-sent 12 "
              "tags-dropped 13 idle-timeouts 14 faults 18446744073709551615\n",
              line_counters(7, counters));
    EXPECT_EQ("sim RDR63 counters connections 0 refused 0 frames-from-host 0 frames-to-host 0 "
              "bytes-from-host 0 bytes-to-host 0 "
              "refused-frames 0 auth-ok 0 auth-failed 0 commands 0 admin-refused 0 tags-sent 0 "
              "tags-dropped 0 idle-timeouts 0 faults 0\n",
              line_counters(63, ZelkTcp_ReaderCounters{}));
}

} // namespace
