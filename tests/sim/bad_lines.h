// A table of console lines that the parser refuses, each with the one-line error it must give.
#pragma once
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "commands/command_table.h"

struct bad_line {
    const char *line;
    const char *error;
};

inline void expect_refused(std::span<const bad_line> cases) {
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        console_command command{};
        std::string error;
        EXPECT_FALSE(command_parse(c.line, command, error));
        EXPECT_EQ(c.error, error);
    }
}
