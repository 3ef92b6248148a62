// Reader sets as the --readers option and the readers command write them, and the reader of a library line.
#include <gtest/gtest.h>

#include "base/reader_set.h"

namespace {

// Two tables drive the checks. The first parses a text into a mask in which bit n stands for
// reader n, then prints each accepted mask back, sorted and with neighbours joined into ranges.
// The second takes output lines and expects the reader number of the label, or -1.
TEST(reader_set_test, sets_parse_and_print_back_in_the_same_form) {
    struct set_case {
        const char *text;
        bool valid;
        reader_set set;
        const char *printed;
    };
    // For example, 0-3,7 sets bits 0 to 3 (0x0F) and bit 7 (0x80), together 0x8F.
    const set_case cases[] = {
        {"all", true, every_reader, "all"},
        {"0-63", true, every_reader, "all"},
        {"7", true, reader_set{1} << 7, "7"},
        {"0-3,7", true, 0x8F, "0-3,7"},
        {"3,1,2", true, 0x0E, "1-3"},
        {"5-5", true, reader_set{1} << 5, "5"},
        {"63", true, reader_set{1} << 63, "63"},
        {"", false, 0, nullptr},
        {"64", false, 0, nullptr},
        {"3-1", false, 0, nullptr},
        {"1,", false, 0, nullptr},
        {",1", false, 0, nullptr},
        {"1-", false, 0, nullptr},
        {"a", false, 0, nullptr},
        {"007", false, 0, nullptr},
        {"1 2", false, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        // No accepted case yields this start value, so a refused text such as "1," that had
        // already stored its first number would show.
        reader_set set = 0x1234;
        EXPECT_EQ(c.valid, parse_reader_set(c.text, set));
        if (!c.valid) {
            EXPECT_EQ(0x1234u, set) << "a refused text leaves the set as it was";
            continue;
        }
        EXPECT_EQ(c.set, set);
        EXPECT_EQ(c.printed, reader_set_text(set));
    }
    EXPECT_EQ("none", reader_set_text(0));
}

TEST(reader_set_test, a_library_line_belongs_to_the_reader_of_its_label) {
    struct line_case {
        const char *line;
        int reader;
    };
    // The label has to open the line, with two digits up to 63 and a colon.
    const line_case cases[] = {
        {"RDR00:New connection 5 (client 127.0.0.1:50432)\n", 0},
        {"RDR63:H>R 08C0\r\n", 63},
        {"RDR64:out of range\n", -1},
        {"HELO-OK -> connected\r\n", -1},
        {"RDR0:short\n", -1},
        {"RDR01 no colon\n", -1},
        {"sim RDR01 host connected\n", -1},
        {"RDR", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.reader, library_line_reader(c.line));
    }
}

} // namespace
