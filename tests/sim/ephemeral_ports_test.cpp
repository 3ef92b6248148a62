// The system's ephemeral port range as the kernel writes it.
#include <gtest/gtest.h>

#include "ephemeral_ports.h"

namespace {

// One text for parse_port_range. Ports must lie from 1 to 65535, the first not above the second,
// with equal ports allowed.
struct range_case {
    const char *name;
    const char *text;
    bool valid;
    port_range range; // when valid
};

TEST(EphemeralPorts, RangeTextIsTwoPortsInOrder) {
    const range_case cases[] = {
        {"as the kernel writes it", "32768\t60999\n", true, {32768, 60999}},
        {"blanks and no line end", "  1024 65535", true, {1024, 65535}},
        {"one port", "40000\t40000\n", true, {40000, 40000}},
        {"reversed", "60999\t32768\n", false, {}},
        {"only one number", "32768\n", false, {}},
        {"three numbers", "32768 60999 1\n", false, {}},
        {"port 0", "0\t60999\n", false, {}},
        {"beyond the highest port", "32768\t65536\n", false, {}},
        {"no blank between", "32768-60999\n", false, {}},
        {"not a number", "low\thigh\n", false, {}},
        {"empty", "", false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The range starts as the default, not as zeros, so that a refused text can be seen to
        // leave it untouched: after "60999\t32768" it must still hold the default.
        port_range range = default_ephemeral_ports;
        EXPECT_EQ(c.valid, parse_port_range(c.text, range));
        // Rows that are refused leave their own range empty, and it is not compared.
        const port_range expected = c.valid ? c.range : default_ephemeral_ports;
        EXPECT_EQ(expected.first, range.first);
        EXPECT_EQ(expected.last, range.last);
    }
}

} // namespace
