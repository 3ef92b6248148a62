// Readers on ports the system chooses: distinct, reported by the status, served, and kept across a stop
// and a start.
#include <set>
#include <vector>

#include "platform/timing.h"
#include "support/test_host.h"

namespace {

using free_port_test = raw_host_test;

uint16_t status_port(uint8_t reader) {
    ZelkTcp_ReaderStatus status{};
    EXPECT_EQ(ZelkTcp_GetReaderStatus(reader, &status), 1);
    return status.port;
}

TEST_F(free_port_test, sixty_four_readers_get_distinct_ports_that_serve_hosts_and_are_kept) {
    timing.scheduler_step_ms = 1;
    for (uint8_t reader = 0; reader < ZELKTCP_MAX_READERS; ++reader) {
        ASSERT_EQ(ZelkTcp_EnableReaderOnFreePort(reader), 1);
        EXPECT_EQ(status_port(reader), 0) << "no port before the start";
    }
    const unsigned char value = 0x20;
    EXPECT_EQ(ZelkTcp_ReaderPushConfig(5, 0x63, &value, 1), 1) << "a reader on a free port is enabled";
    ASSERT_EQ(ZelkTcp_ReadersStart(), 1);
    std::vector<uint16_t> ports;
    for (uint8_t reader = 0; reader < ZELKTCP_MAX_READERS; ++reader)
        ports.push_back(status_port(reader));
    EXPECT_EQ(std::set<uint16_t>(ports.begin(), ports.end()).size(), ports.size()) << "ports repeat";
    EXPECT_EQ(std::set<uint16_t>(ports.begin(), ports.end()).count(0), 0u);
    std::vector<test_host> hosts(ZELKTCP_MAX_READERS);
    for (size_t reader = 0; reader < hosts.size(); ++reader)
        ASSERT_TRUE(hosts[reader].connect_to(ports[reader])) << "reader " << reader;
    for (size_t reader = 0; reader < hosts.size(); ++reader)
        EXPECT_EQ(hex_of(hosts[reader].receive_frame()), "08C0000000000000") << "reader " << reader;

    ASSERT_EQ(ZelkTcp_ReadersStop(), 1);
    EXPECT_EQ(ZelkTcp_EnableReader(1, ports[0]), 0) << "the port reader 0 keeps is taken";
    ASSERT_EQ(ZelkTcp_ReadersStart(), 1);
    for (uint8_t reader = 0; reader < ZELKTCP_MAX_READERS; ++reader)
        EXPECT_EQ(status_port(reader), ports[reader]) << "reader " << int{reader} << " moved";
    test_host again;
    ASSERT_TRUE(again.connect_to(ports[63]));
    EXPECT_FALSE(again.receive_frame().empty());
}

TEST_F(free_port_test, a_reader_given_a_port_of_its_own_or_disabled_no_longer_takes_a_free_one) {
    ASSERT_EQ(ZelkTcp_EnableReaderOnFreePort(0), 1);
    ASSERT_EQ(ZelkTcp_EnableReaderOnFreePort(1), 1);
    const uint16_t own = enable_on_free_port(0);
    ASSERT_NE(own, 0);
    ASSERT_EQ(ZelkTcp_DisableReader(1), 1);
    ASSERT_TRUE(start_on_free_ports());
    EXPECT_EQ(status_port(0), port_of(0));
    EXPECT_EQ(status_port(1), 0) << "a disabled reader was started";
    EXPECT_EQ(ZelkTcp_EnableReaderOnFreePort(2), 0) << "refused while started";
    EXPECT_EQ(ZelkTcp_EnableReaderOnFreePort(64), 0);
}

} // namespace
