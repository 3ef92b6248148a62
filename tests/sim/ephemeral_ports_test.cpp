// The system's ephemeral port range as the kernel writes it, and the one warning for the readers in it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ephemeral_ports.h"

namespace {

// Checks how the kernel's text for the ephemeral port range is parsed and how the ports inside
// that range are worded as one warning. The first test feeds text to parse_port_range and looks at
// both the result and the range it leaves; the second gives lists of readers to
// ephemeral_ports_warning with the default range.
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
        // Starts as the default so that refused text can be seen to leave the caller's range
        // untouched.
        port_range range = default_ephemeral_ports;
        EXPECT_EQ(c.valid, parse_port_range(c.text, range));
        const port_range expected = c.valid ? c.range : default_ephemeral_ports;
        EXPECT_EQ(expected.first, range.first);
        EXPECT_EQ(expected.last, range.last);
    }
}

// Gives readers 0 upwards the ports from first_port upwards: 64 readers from 40001 end with reader
// 63 on 40064. The caller keeps the sum within 65535.
std::vector<reader_port> consecutive(int readers, uint16_t first_port) {
    std::vector<reader_port> list;
    list.reserve(static_cast<size_t>(readers));
    for (int reader = 0; reader < readers; ++reader)
        list.push_back({reader, static_cast<uint16_t>(first_port + reader)});
    return list;
}

TEST(EphemeralPorts, ReadersInTheRangeGetOneWarningOfRanges) {
    struct warning_case {
        const char *name;
        std::vector<reader_port> readers;
        std::string warning;
    };
    // The part that both wordings share; "it" for one reader or "one" for several follows it.
    const std::string tail = " in the system's ephemeral port range (32768-60999): a client retrying ";
    // Both ends belong to the range: 32768 and 60999 are warned of, 32767 and 61000 are not. Ports
    // and readers are sorted and neighbours joined, so readers 9, 3, 6 and 5 become 3,5-6,9, and
    // reader 0 on 4001 is left out.
    const warning_case cases[] = {
        {"none inside", {{0, 4001}, {1, 32767}, {2, 61000}}, ""},
        {"one, at the edge",
         {{0, 4001}, {2, 32768}},
         "warning: port 32768 of reader 2 is" + tail +
             "it while the reader is stopped can connect to itself and hold it"},
        {"sixty-four", consecutive(64, 40001),
         "warning: ports 40001-40064 of readers 0-63 are" + tail +
             "one while its reader is stopped can connect to itself and hold it"},
        {"scattered, out of order",
         {{9, 60999}, {0, 4001}, {3, 40003}, {6, 40006}, {5, 40005}},
         "warning: ports 40003,40005-40006,60999 of readers 3,5-6,9 are" + tail +
             "one while its reader is stopped can connect to itself and hold it"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // An empty string stands for no warning at all.
        EXPECT_EQ(c.warning, ephemeral_ports_warning(c.readers, default_ephemeral_ports));
    }
}

} // namespace
