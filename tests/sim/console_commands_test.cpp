// The simulator's console command lines: what good lines give, and the message of bad ones.
#include <gtest/gtest.h>

#include "console_commands.h"

namespace {

using std::chrono::milliseconds;

struct good_line {
    const char *line;
    command_kind kind;
    uint8_t reader;
    const char *text;
    milliseconds duration;
};

TEST(ConsoleCommands, GoodLinesGiveTheirCommand) {
    const good_line cases[] = {
        {"tag 0 04A1B2C3", command_kind::tag, 0, "04A1B2C3", milliseconds(0)},
        {"  tag   63   04 A1 B2  \r\n", command_kind::tag, 63, "04 A1 B2", milliseconds(0)},
        {"tag 7 @AB1 # not a comment", command_kind::tag, 7, "@AB1 # not a comment", milliseconds(0)},
        {"remove 5", command_kind::remove, 5, "", milliseconds(0)},
        {"stop", command_kind::stop, 0, "", milliseconds(0)},
        {"start", command_kind::start, 0, "", milliseconds(0)},
        {"status\r", command_kind::status, 0, "", milliseconds(0)},
        {"sleep 500ms", command_kind::sleep, 0, "", milliseconds(500)},
        {"sleep 2s", command_kind::sleep, 0, "", milliseconds(2000)},
        {"sleep 0ms", command_kind::sleep, 0, "", milliseconds(0)},
        {"sleep 86400s", command_kind::sleep, 0, "", milliseconds(86400000)},
        {"wait 3", command_kind::wait, 3, "", default_wait_limit},
        {"wait 12 5s", command_kind::wait, 12, "", milliseconds(5000)},
        {"help", command_kind::help, 0, "", milliseconds(0)},
        {"quit", command_kind::quit, 0, "", milliseconds(0)},
        {"", command_kind::none, 0, "", milliseconds(0)},
        {"   \t", command_kind::none, 0, "", milliseconds(0)},
        {"  # tag 0 00", command_kind::none, 0, "", milliseconds(0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        console_command command{};
        std::string error;
        ASSERT_TRUE(command_parse(c.line, command, error)) << error;
        EXPECT_EQ(static_cast<int>(c.kind), static_cast<int>(command.kind));
        EXPECT_EQ(c.reader, command.reader);
        EXPECT_EQ(c.text, command.text);
        EXPECT_EQ(c.duration.count(), command.duration.count());
    }
}

struct bad_line {
    const char *line;
    const char *error;
};

TEST(ConsoleCommands, BadLinesGetOneLineError) {
    const bad_line cases[] = {
        {"jump", "unknown command 'jump' (help lists the commands)"},
        {"Tag 0 00", "unknown command 'Tag' (help lists the commands)"},
        {"tag", "tag: missing READER"},
        {"tag 0", "tag: missing TEXT"},
        {"tag 64 00", "tag: READER must be a number from 0 to 63, not '64'"},
        {"tag -1 00", "tag: READER must be a number from 0 to 63, not '-1'"},
        {"tag x1 00", "tag: READER must be a number from 0 to 63, not 'x1'"},
        {"remove", "remove: missing READER"},
        {"remove 1 2", "remove: unexpected '2'"},
        {"status now", "status: unexpected 'now'"},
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
        {"wait 1 soon", "wait: LIMIT must be a duration such as 500ms or 10s"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        console_command command{};
        std::string error;
        EXPECT_FALSE(command_parse(c.line, command, error));
        EXPECT_EQ(c.error, error);
    }
}

} // namespace
