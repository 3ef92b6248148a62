// Readers on ports the system chooses: distinct, reported by the status, served, and kept across a stop
// and a start.
#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/timing.h"
#include "support/test_host.h"

namespace {

using free_port_test = raw_host_test;

// `status` starts zeroed, so a call that fails without filling it gives port 0 beside the failed
// expectation. An ASSERT cannot stand here, since it returns without a value.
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
    // The set drops duplicates, so equal sizes mean that no two of the 64 readers share a port. A
    // single reader left at 0 would still pass this, so 0 is looked for separately.
    EXPECT_EQ(std::set<uint16_t>(ports.begin(), ports.end()).size(), ports.size()) << "ports repeat";
    EXPECT_EQ(std::set<uint16_t>(ports.begin(), ports.end()).count(0), 0u);
    std::vector<test_host> hosts(ZELKTCP_MAX_READERS);
    for (size_t reader = 0; reader < hosts.size(); ++reader)
        ASSERT_TRUE(hosts[reader].connect_to(ports[reader])) << "reader " << reader;
    // All hosts are connected before the first frame is read, so 64 connections are open at once.
    // The last six bytes of the frame are the reader ID, zero here because none was set.
    for (size_t reader = 0; reader < hosts.size(); ++reader)
        EXPECT_EQ(hex_of(hosts[reader].receive_frame()), "08C0000000000000") << "reader " << reader;

    ASSERT_EQ(ZelkTcp_ReadersStop(), 1);
    // A stop does not give the port up, so reader 1 is refused it. The refusal must also leave
    // reader 1's own kept port alone, which the loop after the restart checks.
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
    // A port of its own replaces reader 0's earlier request for a free one, so after the start its
    // status must show the port that the fixture recorded.
    const uint16_t own = enable_on_free_port(0);
    ASSERT_NE(own, 0);
    ASSERT_EQ(ZelkTcp_DisableReader(1), 1);
    ASSERT_TRUE(start_on_free_ports());
    EXPECT_EQ(status_port(0), port_of(0));
    EXPECT_EQ(status_port(1), 0) << "a disabled reader was started";
    EXPECT_EQ(ZelkTcp_EnableReaderOnFreePort(2), 0) << "refused while started";
    EXPECT_EQ(ZelkTcp_EnableReaderOnFreePort(64), 0);
}

// A listening socket of the test on `port`, or -1 when the port cannot be had.
int listen_on(uint16_t port) {
    // SO_REUSEADDR is not set, so bind fails as long as the reader's listener holds the port. On
    // success the caller owns the descriptor and must close it.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && listen(fd, 1) == 0)
        return fd;
    close(fd);
    return -1;
}

TEST_F(free_port_test, a_kept_port_another_program_took_meanwhile_gives_way_to_a_new_free_one) {
    ASSERT_EQ(ZelkTcp_EnableReaderOnFreePort(0), 1);
    ASSERT_EQ(ZelkTcp_ReadersStart(), 1);
    const uint16_t kept = status_port(0);
    ASSERT_NE(kept, 0);
    ASSERT_EQ(ZelkTcp_ReadersStop(), 1);
    // The reader's listener closes its socket as it ends, on its own thread.
    int taken = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The bind is tried before the clock is read, so there is at least one try. The descriptor
    // that succeeds stays open over the next start, which therefore finds the port in use.
    while ((taken = listen_on(kept)) < 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(taken, 0) << "port " << kept << " was not let go";
    EXPECT_EQ(ZelkTcp_ReadersStart(), 1) << "the start failed on the taken port";
    const uint16_t moved = status_port(0);
    EXPECT_NE(moved, 0);
    EXPECT_NE(moved, kept);
    test_host host;
    EXPECT_TRUE(host.connect_to(moved));
    EXPECT_FALSE(host.receive_frame().empty()) << "no HELO on the new port";
    close(taken);
}

} // namespace
