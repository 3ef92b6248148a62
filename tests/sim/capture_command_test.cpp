// The console's capture command as the parser reads it: a file, off, and the lines it refuses.
#include <gtest/gtest.h>

#include <string>

#include "commands/command_table.h"

namespace {

TEST(capture_command_test, file_or_off) {
    const struct {
        const char *line;
        const char *text;
    } cases[] = {
        {"capture readers.pcapng", "readers.pcapng"},
        {"capture /tmp/a b.pcapng", nullptr},
        {"capture off", ""},
        {"capture  off  ", ""},
        {"capture Off", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        console_command command{};
        std::string error;
        const bool parsed = command_parse(c.line, command, error);
        if (c.text == nullptr) {
            EXPECT_FALSE(parsed);
            EXPECT_EQ("capture: unexpected 'b.pcapng'", error);
            continue;
        }
        ASSERT_TRUE(parsed) << error;
        EXPECT_EQ(command_kind::capture, command.kind);
        EXPECT_EQ(c.text, command.text);
    }
}

// The bare command does not mean off; one argument is required.
TEST(capture_command_test, missing_file) {
    console_command command{};
    std::string error;
    EXPECT_FALSE(command_parse("capture", command, error));
    EXPECT_EQ("capture: missing FILE or off", error);
}

} // namespace
