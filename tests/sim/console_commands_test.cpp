// The simulator's console command lines: what good lines give, and the message of bad ones.
#include <gtest/gtest.h>

#include "bad_lines.h"
#include "commands/command_table.h"

namespace {

using std::chrono::milliseconds;

// A command uses just some of these fields. The rest are expected to be zero or empty, so a parser
// that fills a field the command doesn't have is caught.
struct good_line {
    const char *line;
    command_kind kind;
    uint8_t reader;
    // What follows the reader number, without blanks or line end around it but with the blanks
    // inside kept: "  tag   63   04 A1 B2  \r\n" gives "04 A1 B2".
    const char *text;
    milliseconds duration;
};

// Blank lines and comments count as good lines too: they parse successfully and give the kind
// none.
TEST(console_commands_test, good_lines_give_their_command) {
    // A # starts a comment only as the first character after leading blanks; after "tag 7" it
    // belongs to the text. Durations are turned into milliseconds, so 2s gives 2000 and the
    // longest accepted one, 86400s, gives 86400000. A wait without a limit gets default_wait_limit
    // rather than 0.
    const good_line cases[] = {
        {.line = "tag 0 04A1B2C3",
         .kind = command_kind::tag,
         .reader = 0,
         .text = "04A1B2C3",
         .duration = milliseconds(0)},
        {.line = "  tag   63   04 A1 B2  \r\n",
         .kind = command_kind::tag,
         .reader = 63,
         .text = "04 A1 B2",
         .duration = milliseconds(0)},
        {.line = "tag 7 @AB1 # not a comment",
         .kind = command_kind::tag,
         .reader = 7,
         .text = "@AB1 # not a comment",
         .duration = milliseconds(0)},
        {.line = "remove 5",
         .kind = command_kind::remove,
         .reader = 5,
         .text = "",
         .duration = milliseconds(0)},
        {.line = "stop", .kind = command_kind::stop, .reader = 0, .text = "", .duration = milliseconds(0)},
        {.line = "start", .kind = command_kind::start, .reader = 0, .text = "", .duration = milliseconds(0)},
        {.line = "status\r",
         .kind = command_kind::status,
         .reader = 0,
         .text = "",
         .duration = milliseconds(0)},
        {.line = "sleep 500ms",
         .kind = command_kind::sleep,
         .reader = 0,
         .text = "",
         .duration = milliseconds(500)},
        {.line = "sleep 2s",
         .kind = command_kind::sleep,
         .reader = 0,
         .text = "",
         .duration = milliseconds(2000)},
        {.line = "sleep 0ms",
         .kind = command_kind::sleep,
         .reader = 0,
         .text = "",
         .duration = milliseconds(0)},
        {.line = "sleep 86400s",
         .kind = command_kind::sleep,
         .reader = 0,
         .text = "",
         .duration = milliseconds(86400000)},
        {.line = "wait 3",
         .kind = command_kind::wait,
         .reader = 3,
         .text = "",
         .duration = default_wait_limit},
        {.line = "wait 12 5s",
         .kind = command_kind::wait,
         .reader = 12,
         .text = "",
         .duration = milliseconds(5000)},
        {.line = "help", .kind = command_kind::help, .reader = 0, .text = "", .duration = milliseconds(0)},
        {.line = "quit", .kind = command_kind::quit, .reader = 0, .text = "", .duration = milliseconds(0)},
        {.line = "", .kind = command_kind::none, .reader = 0, .text = "", .duration = milliseconds(0)},
        {.line = "   \t", .kind = command_kind::none, .reader = 0, .text = "", .duration = milliseconds(0)},
        {.line = "  # tag 0 00",
         .kind = command_kind::none,
         .reader = 0,
         .text = "",
         .duration = milliseconds(0)},
    };
    for (const auto &c : cases) {
        // The line itself serves as the name of the case.
        SCOPED_TRACE(c.line);
        console_command command{};
        std::string error;
        // On a refused line the command's fields mean nothing, so the test stops here and shows
        // the parser's message.
        ASSERT_TRUE(command_parse(c.line, command, error)) << error;
        // Compared as integers so that a mismatch prints two readable numbers; a scoped
        // enumeration has no text form of its own.
        EXPECT_EQ(static_cast<int>(c.kind), static_cast<int>(command.kind));
        EXPECT_EQ(c.reader, command.reader);
        EXPECT_EQ(c.text, command.text);
        EXPECT_EQ(c.duration.count(), command.duration.count());
    }
}

TEST(console_commands_test, bad_lines_get_one_line_error) {
    const bad_line cases[] = {
        {"jump", "unknown command 'jump' (help lists the commands)"},
        {"strat", "unknown command 'strat', did you mean start? (help lists the commands)"},
        {"STAUTS", "unknown command 'STAUTS', did you mean status? (help lists the commands)"},
        {"timestamp", "unknown command 'timestamp', did you mean timestamps? (help lists the commands)"},
        {"tag", "tag: missing READER"},
        {"tag 0", "tag: missing TEXT"},
        {"tag 64 00", "tag: READER must be a number from 0 to 63, not '64'"},
        {"tag -1 00", "tag: READER must be a number from 0 to 63, not '-1'"},
        {"tag x1 00", "tag: READER must be a number from 0 to 63, not 'x1'"},
        {"remove", "remove: missing READER"},
        {"remove 1 2", "remove: unexpected '2'"},
        {"status now", "status: READER must be a number from 0 to 63, not 'now'"},
        {"status 3 now", "status: unexpected 'now'"},
        {"quit please", "quit: unexpected 'please'"},
        {"sleep", "sleep: missing DURATION"},
        {"sleep 5", "sleep: DURATION must be a whole number with ms or s, such as 500ms or 2s"},
        {"sleep 1.5s", "sleep: DURATION must be a whole number with ms or s, such as 500ms or 2s"},
        {"sleep 2h", "sleep: DURATION must be a whole number with ms or s, such as 500ms or 2s"},
        {"sleep 86401s", "sleep: DURATION must be a whole number with ms or s, such as 500ms or 2s"},
        {"sleep 99999999999999999999ms",
         "sleep: DURATION must be a whole number with ms or s, such as 500ms or 2s"},
        {"sleep 2s 3s", "sleep: unexpected '3s'"},
        {"wait", "wait: missing READER"},
        {"wait 1 soon",
         "wait: 'soon' is neither a STATE (session, present, plain or secure) nor a LIMIT such as "
         "500ms or 10s"},
        {"wait 1 session present", "wait: unexpected 'present'"},
        {"wait 1 5s 6s", "wait: unexpected '6s'"},
        {"readers", "readers: missing SET (such as 0-3,7) or all"},
        {"readers 0-64", "readers: SET must be all or readers 0 to 63 and ranges, such as 0-3,7, not '0-64'"},
        {"readers 1 2", "readers: unexpected '2'"},
        {"timestamps sometimes", "timestamps: must be off, monotonic, wall or on, not 'sometimes'"},
        {"timestamps wal", "timestamps: must be off, monotonic, wall or on, not 'wal', did you mean wall?"},
        {"wait 0 sesion",
         "wait: unknown STATE 'sesion', did you mean session? (session, present, plain or secure)"},
        {"timestamps wall off", "timestamps: unexpected 'off'"},
    };
    expect_refused(cases);
}

TEST(console_commands_test, wait_waits_for_a_session_unless_told_otherwise) {
    struct wait_line {
        const char *line;
        wait_target target;
        milliseconds limit;
    };
    const wait_line cases[] = {
        {"wait 0", wait_target::session, default_wait_limit},
        {"wait 0 session", wait_target::session, default_wait_limit},
        {"wait 0 present", wait_target::present, default_wait_limit},
        {"wait 0 plain 5s", wait_target::plain, milliseconds(5000)},
        {"wait 0 500ms secure", wait_target::secure, milliseconds(500)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        console_command command{};
        std::string error;
        ASSERT_TRUE(command_parse(c.line, command, error)) << error;
        EXPECT_EQ(static_cast<int>(c.target), static_cast<int>(command.wait_for));
        EXPECT_EQ(c.limit.count(), command.duration.count());
    }
}

// Kept apart from the other good lines because these commands fill the reader set, which good_line
// doesn't have.
TEST(console_commands_test, readers_and_timestamps_give_their_set_and_word) {
    struct output_line_case {
        const char *line;
        command_kind kind;
        // One bit for each reader, with reader n at bit n. "0-3,7" gives 1 + 2 + 4 + 8 + 128 =
        // 0x8F.
        reader_set readers;
        const char *text;
    };
    // "timestamps" alone is valid and gives an empty text, which tells it from the form with a
    // word.
    const output_line_case cases[] = {
        {"readers 0-3,7", command_kind::readers, 0x8F, ""},
        {"readers all", command_kind::readers, every_reader, ""},
        {"timestamps", command_kind::timestamps, 0, ""},
        {"timestamps wall", command_kind::timestamps, 0, "wall"},
        {"timestamps off", command_kind::timestamps, 0, "off"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        console_command command{};
        std::string error;
        ASSERT_TRUE(command_parse(c.line, command, error)) << error;
        EXPECT_EQ(static_cast<int>(c.kind), static_cast<int>(command.kind));
        EXPECT_EQ(c.readers, command.readers);
        EXPECT_EQ(c.text, command.text);
    }
}

// Names are taken in any letter case; what the command keeps is the name as the simulator writes it.
TEST(console_commands_test, names_in_any_letter_case) {
    struct case_line {
        const char *line;
        command_kind kind;
        const char *text;
    };
    const case_line cases[] = {
        {"TAG 0 04a1b2c3", command_kind::tag, "04a1b2c3"},
        {"Status", command_kind::status, ""},
        {"card 0 W26 100 12345", command_kind::card, "w26"},
        {"Timestamps WALL", command_kind::timestamps, "wall"},
        {"capture OFF", command_kind::capture, ""},
        {"fault ALL Clear", command_kind::fault_clear, ""},
        {"Busy 1 ON", command_kind::busy, ""},
        {"readers ALL", command_kind::readers, ""},
        {"Wait 0 SECURE 5S", command_kind::wait, ""},
        {"sleep 20MS", command_kind::sleep, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        console_command command{};
        std::string error;
        ASSERT_TRUE(command_parse(c.line, command, error)) << error;
        EXPECT_EQ(static_cast<int>(c.kind), static_cast<int>(command.kind));
        EXPECT_EQ(c.text, command.text);
    }
}

TEST(console_commands_test, names_that_start_with_what_is_typed_are_the_completions) {
    EXPECT_EQ((std::vector<std::string_view>{"stop", "start", "status"}), command_names_starting("st"));
    EXPECT_EQ((std::vector<std::string_view>{"start", "status"}), command_names_starting("sta"));
    EXPECT_EQ((std::vector<std::string_view>{"timestamps"}), command_names_starting("ti"));
    EXPECT_EQ((std::vector<std::string_view>{"start", "status"}), command_names_starting("StA"));
    EXPECT_TRUE(command_names_starting("x").empty());
    for (const auto name : command_names_starting("")) {
        EXPECT_NE(std::string::npos, std::string_view(console_help_text).find("  " + std::string(name)))
            << name << " is missing from help";
    }
}

} // namespace
