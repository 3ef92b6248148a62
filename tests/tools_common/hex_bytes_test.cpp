// The one rule of hex byte pairs that both tools apply to keys, reader IDs and register values.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "hex_bytes.h"

namespace {

struct hex_case {
    const char *text;
    bool parsed;
    std::vector<uint8_t> bytes; // what is appended when parsed
};

TEST(hex_bytes_test, pairs_with_blanks_tabs_or_colons_between_them_are_bytes) {
    const hex_case cases[] = {
        {"0080", true, {0x00, 0x80}},
        {"00 80", true, {0x00, 0x80}},
        {"00:80", true, {0x00, 0x80}},
        {"00\t80", true, {0x00, 0x80}},
        {" 0a:Bf \t", true, {0x0A, 0xBF}},
        {"", true, {}},
        {"::", true, {}},
        {"8", false, {}},
        {"008", false, {}},
        {"0 80", false, {}},
        {"00 8 0", false, {}},
        {"0G", false, {}},
        {"0x80", false, {}},
        {"00-80", false, {}},
        {"00\n80", false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<uint8_t> out{0x11};
        EXPECT_EQ(c.parsed, parse_hex_bytes(c.text, out));
        std::vector<uint8_t> want{0x11};
        want.insert(want.end(), c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(want, out) << "appended when parsed, unchanged when not";
    }
}

} // namespace
