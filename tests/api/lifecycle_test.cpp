/*
 * Starts and stops readers against real TCP hosts and checks what a stop, a restart or a failed
 * start leaves behind: connections, callbacks, threads, descriptors and heap. The tests enable
 * readers while the library is stopped, start them, and read the ports back with port_of after
 * start_on_free_ports has returned. A host that has received its first frame is known to be
 * served, which fixes the callbacks a stop must produce. Where the whole callback log is compared,
 * ZelkTcp_ShutdownReaderLibrary comes first. Thread and descriptor counts are compared with a
 * baseline taken before the start under test.
 */
#include <algorithm>
#include <array>
#include <chrono>
#include <malloc.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/block_queue.h"
#include "core/context_switch.h"
#include "core/reader_table.h"
#include "support/free_port.h"
#include "support/process_counts.h"
#include "support/test_host.h"

namespace {

using lifecycle_test = raw_host_test;

// Heap bytes in use (zero under sanitizers that replace the allocator, which check leaks themselves).
// Call keep_one_heap first: an allocator arena that a new thread creates counts as in use for good.
size_t heap_in_use() {
    return mallinfo2().uordblks;
}

void keep_one_heap() {
    // Threads started after this share the main arena, so it has to run before the heap baseline
    // is taken.
    mallopt(M_ARENA_MAX, 1);
}

TEST_F(lifecycle_test, stop_ends_every_served_connection_with_one_on_disconnect_per_connected_reader) {
    ASSERT_NE(enable_on_free_port(0), 0);
    ASSERT_NE(enable_on_free_port(1), 0);
    ASSERT_NE(enable_on_free_port(2), 0);
    ASSERT_TRUE(start_on_free_ports());
    const uint16_t port_0 = port_of(0);
    const uint16_t port_2 = port_of(2);
    test_host host_0;
    test_host host_2;
    ASSERT_TRUE(host_0.connect_to(port_0));
    ASSERT_TRUE(host_2.connect_to(port_2));
    // The frame proves that the reader has accepted the host. Without this wait the stop could
    // find the connection still in the backlog, where it causes no callback, and the event list
    // below would come up short.
    ASSERT_FALSE(host_0.receive_frame().empty()) << "no HELO on reader 0";
    ASSERT_FALSE(host_2.receive_frame().empty()) << "no HELO on reader 2";
    ASSERT_EQ(ZelkTcp_ReadersStop(), 1);
    EXPECT_EQ(ZelkTcp_ReaderSendTag(0, "12"), 0) << "stopped";
    EXPECT_TRUE(host_0.wait_closed()) << "reader 0's host connection stayed open";
    EXPECT_TRUE(host_2.wait_closed()) << "reader 2's host connection stayed open";
    ASSERT_EQ(ZelkTcp_ShutdownReaderLibrary(), 1);
    std::vector<std::string> events = connection_events();
    // Readers 0 and 2 run on threads of their own, so their events can interleave in different
    // ways. Sorting leaves just the set of events to compare.
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events,
              (std::vector<std::string>{"connect 00", "connect 02", "disconnect 00", "disconnect 02"}));
    const std::string text = console_text();
    EXPECT_EQ(count_of(text, "RDR00:Wait failed\n"), 1u);
    EXPECT_EQ(count_of(text, "RDR02:Wait failed\n"), 1u);
    EXPECT_EQ(count_of(text, "RDR01:"), 0u) << "reader 1 had no host";
}

TEST_F(lifecycle_test, a_host_waiting_in_the_backlog_at_stop_is_closed_without_a_line_or_callback) {
    ASSERT_NE(enable_on_free_port(0), 0);
    ASSERT_TRUE(start_on_free_ports());
    const uint16_t port = port_of(0);
    test_host served;
    ASSERT_TRUE(served.connect_to(port));
    ASSERT_FALSE(served.receive_frame().empty()) << "no HELO";
    test_host waiting;
    // The kernel completes the handshake into the listen backlog, so connect succeeds although
    // reader 0 is busy with `served` and has not accepted this host.
    ASSERT_TRUE(waiting.connect_to(port));
    ASSERT_EQ(ZelkTcp_ReadersStop(), 1);
    EXPECT_TRUE(served.wait_closed());
    EXPECT_TRUE(waiting.wait_closed()) << "the waiting host was left connected";
    ASSERT_EQ(ZelkTcp_ShutdownReaderLibrary(), 1);
    EXPECT_EQ(count_of(console_text(), "RDR00:New connection"), 1u);
    EXPECT_EQ(connection_events(), (std::vector<std::string>{"connect 00", "disconnect 00"}));
}

TEST_F(lifecycle_test, a_restart_brings_every_reader_back_on_its_port_at_once) {
    constexpr uint8_t readers = 3;
    for (uint8_t reader = 0; reader < readers; ++reader)
        ASSERT_NE(enable_on_free_port(reader), 0);
    // Taken before the start, so three readers must add exactly four threads: three listeners and
    // one scheduler. Threads left over from before the restart would raise the count.
    const size_t threads_before = thread_count();
    ASSERT_TRUE(start_on_free_ports());
    std::array<uint16_t, readers> ports{};
    for (uint8_t reader = 0; reader < readers; ++reader)
        ports[reader] = port_of(reader);
    std::array<test_host, readers> old_hosts;
    for (uint8_t reader = 0; reader < readers; ++reader) {
        ASSERT_TRUE(old_hosts[reader].connect_to(ports[reader]));
        ASSERT_FALSE(old_hosts[reader].receive_frame().empty()) << "no HELO, reader " << int(reader);
    }
    ASSERT_EQ(ZelkTcp_ReadersStop(), 1);
    ASSERT_EQ(ZelkTcp_ReadersStart(), 1) << "restart right after the stop";
    EXPECT_EQ(settled_thread_count(threads_before + readers + 1), threads_before + readers + 1)
        << "one listener per reader and the scheduler";
    for (uint8_t reader = 0; reader < readers; ++reader) {
        SCOPED_TRACE("reader " + std::to_string(reader));
        EXPECT_TRUE(old_hosts[reader].wait_closed());
        test_host host;
        ASSERT_TRUE(host.connect_to(ports[reader]));
        EXPECT_EQ(hex_of(host.receive_frame()), "08C0000000000000");
    }
    // Each reader gives four events: connect and disconnect for the old host, then the same for
    // the new one, which goes out of scope at the end of its loop pass. Three readers make 12.
    EXPECT_TRUE(wait_connection_events(4u * readers));
}

TEST_F(lifecycle_test, a_restarted_reader_keeps_its_configuration_and_starts_with_empty_queues) {
    const unsigned char value[] = {0x5A};
    ASSERT_NE(enable_on_free_port(7), 0);
    ASSERT_NE(enable_on_free_port(6), 0);
    ASSERT_EQ(ZelkTcp_ReaderPushConfig(7, 0x62, value, 1), 1);
    ASSERT_TRUE(start_on_free_ports());
    {
        // The scope makes working_set that of reader 7. The braces end it before reader 6's scope
        // opens and before the stop.
        reader_scope scope(7);
        EXPECT_EQ(working_set.config.reg_62, 0x5A) << "reader 7's logic sees the pushed register";
        link_block block{};
        // One block goes into each queue, so that finding both empty after the restart shows they
        // were cleared and not merely unused.
        ASSERT_TRUE(queue_push(working_set.outbound_queue, block));
        ASSERT_TRUE(queue_push(working_set.inbound_queue, block));
    }
    {
        reader_scope scope(6);
        EXPECT_EQ(working_set.config.reg_62, 0) << "reader 6 is untouched";
    }
    ASSERT_EQ(ZelkTcp_ReadersStop(), 1);
    ASSERT_EQ(ZelkTcp_ReadersStart(), 1);
    reader_scope scope(7);
    EXPECT_EQ(working_set.config.reg_62, 0x5A);
    EXPECT_TRUE(queue_is_empty(working_set.outbound_queue));
    EXPECT_TRUE(queue_is_empty(working_set.inbound_queue));
    EXPECT_NE(working_set.outbound_queue, nullptr);
}

TEST_F(lifecycle_test, a_hundred_start_stop_cycles_leak_no_thread_descriptor_or_memory) {
    constexpr uint8_t readers = 2;
    constexpr int cycles = 100;
    for (uint8_t reader = 0; reader < readers; ++reader)
        ASSERT_NE(enable_on_free_port(reader), 0);
    end_console_capture();
    keep_one_heap();
    // Both counts are taken before the first start, so the shutdown at the end has to bring them
    // back to exactly these values.
    const size_t threads_before = thread_count();
    const size_t fds_before = fd_count();
    // One cycle first, so that what the first start allocates once (the wake pipe, stdio and
    // allocator state) is in the baseline.
    ASSERT_TRUE(start_on_free_ports());
    std::array<uint16_t, readers> ports{};
    for (uint8_t reader = 0; reader < readers; ++reader)
        ports[reader] = port_of(reader);
    ASSERT_EQ(ZelkTcp_ReadersStop(), 1);
    ASSERT_EQ(ZelkTcp_ShutdownReaderLibrary(), 1);
    ASSERT_EQ(ZelkTcp_InitReaderLibrary(), 1);
    for (uint8_t reader = 0; reader < readers; ++reader)
        ASSERT_EQ(ZelkTcp_EnableReader(reader, ports[reader]), 1);
    // The heap baseline comes after the warm-up cycle and after the readers are enabled again, so
    // the loop starts from the same state that each of its stops should return to.
    const size_t heap_before = heap_in_use();
    for (int cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        ASSERT_EQ(ZelkTcp_ReadersStart(), 1);
        // Threads of the last start were joined: the listeners, the scheduler and nothing more.
        ASSERT_EQ(settled_thread_count(threads_before + readers + 1), threads_before + readers + 1);
        // The wake pipe and the listening sockets; the last start's accepted sockets were closed.
        ASSERT_EQ(fd_count(), fds_before + 2 + readers);
        // Every tenth cycle is stopped with a host connected, the others with none, so both ways
        // through the stop are repeated. The reader alternates: cycle 0 uses reader 0, cycle 10
        // reader 1, cycle 20 reader 0 again. The host lives inside this branch, so its own socket
        // is gone before the next descriptor count.
        if (cycle % 10 == 0) {
            test_host host;
            ASSERT_TRUE(host.connect_to(ports[cycle / 10 % readers]));
            ASSERT_FALSE(host.receive_frame().empty()) << "no HELO";
            ASSERT_EQ(ZelkTcp_ReadersStop(), 1);
            EXPECT_TRUE(host.wait_closed());
        } else {
            ASSERT_EQ(ZelkTcp_ReadersStop(), 1);
        }
    }
    ASSERT_EQ(ZelkTcp_ShutdownReaderLibrary(), 1);
    EXPECT_EQ(settled_thread_count(threads_before), threads_before);
    EXPECT_EQ(fd_count(), fds_before);
    // One block_queue takes over a hundred bytes: a leak in every cycle would pass this by far.
    EXPECT_LT(heap_in_use(), heap_before + 1024) << "heap before: " << heap_before;
}

TEST_F(lifecycle_test, sixty_four_readers_serve_sixty_four_hosts_at_once) {
    for (uint8_t reader = 0; reader < reader_count; ++reader) {
        // The last ID byte is the reader number, so a frame shows which reader sent it: reader 63
        // must answer 08C01D000000003F.
        const unsigned char id[6] = {0x1D, 0x00, 0x00, 0x00, 0x00, reader};
        ASSERT_EQ(ZelkTcp_SetReaderId(reader, id), 1);
        ASSERT_NE(enable_on_free_port(reader), 0);
    }
    ASSERT_TRUE(start_on_free_ports());
    std::array<uint16_t, reader_count> ports{};
    for (uint8_t reader = 0; reader < reader_count; ++reader)
        ports[reader] = port_of(reader);
    std::vector<std::unique_ptr<test_host>> hosts;
    for (uint8_t reader = 0; reader < reader_count; ++reader) {
        hosts.push_back(std::make_unique<test_host>());
        ASSERT_TRUE(hosts.back()->connect_to(ports[reader])) << "reader " << int(reader);
    }
    for (uint8_t reader = 0; reader < reader_count; ++reader) {
        char expected[32];
        std::snprintf(expected, sizeof expected, "08C01D00000000%02X", reader);
        EXPECT_EQ(hex_of(hosts[reader]->receive_frame()), expected) << "reader " << int(reader);
    }
    ASSERT_EQ(ZelkTcp_ReadersStop(), 1);
    for (uint8_t reader = 0; reader < reader_count; ++reader)
        EXPECT_TRUE(hosts[reader]->wait_closed()) << "reader " << int(reader);
    ASSERT_EQ(ZelkTcp_ShutdownReaderLibrary(), 1);
    const std::vector<std::string> events = connection_events();
    // 64 readers with one connect and one disconnect give 128 events. Together with the exact
    // counts below, this leaves no room for a stray event.
    EXPECT_EQ(events.size(), 2u * reader_count);
    for (uint8_t reader = 0; reader < reader_count; ++reader) {
        char connect[16];
        char disconnect[20];
        // Event names carry the reader in decimal, unlike the ID byte above: reader 10 is "connect
        // 10", but 0A in its frame.
        std::snprintf(connect, sizeof connect, "connect %02d", reader);
        std::snprintf(disconnect, sizeof disconnect, "disconnect %02d", reader);
        EXPECT_EQ(std::count(events.begin(), events.end(), connect), 1) << connect;
        EXPECT_EQ(std::count(events.begin(), events.end(), disconnect), 1) << disconnect;
    }
}

// A socket that holds a port, so that a reader cannot listen on it.
struct port_blocker {
    explicit port_blocker(uint16_t port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        // The constructor does not fail by itself, so `bound` has to be checked before the port is
        // relied on as held.
        bound =
            bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 && listen(fd, 1) == 0;
    }
    ~port_blocker() { close(fd); }
    // The destructor closes the descriptor, so a copy would close it a second time.
    port_blocker(const port_blocker &) = delete;
    port_blocker &operator=(const port_blocker &) = delete;
    int fd;
    bool bound;
};

TEST_F(lifecycle_test, a_start_that_cannot_listen_on_a_port_fails_and_leaves_the_readers_stopped) {
    const uint16_t port_0 = enable_on_free_port(0);
    ASSERT_NE(port_0, 0);
    const uint16_t taken = free_tcp_port();
    port_blocker blocker(taken);
    ASSERT_TRUE(blocker.bound);
    // Enabling succeeds on a port that is in use, because the conflict shows up when the readers
    // start. Reader 0's port is free, so its listener may already be running when reader 1 fails.
    ASSERT_EQ(ZelkTcp_EnableReader(1, taken), 1);
    const size_t threads_before = thread_count();
    EXPECT_EQ(ZelkTcp_ReadersStart(), 0);
    EXPECT_EQ(readers_started.load(), 0u);
    EXPECT_EQ(settled_thread_count(threads_before), threads_before) << "reader 0's listener was not ended";
    EXPECT_EQ(ZelkTcp_ReadersStop(), 0) << "already stopped";
    const uint16_t port_1 = enable_on_free_port(1);
    ASSERT_NE(port_1, 0) << "stopped-state exports work again";
    // Reader 0 is still set to port_0, so this start can succeed only if the failed one closed its
    // socket there. Reader 1 has moved off the blocked port, which `blocker` still holds.
    ASSERT_EQ(ZelkTcp_ReadersStart(), 1) << "reader 0's port was released";
    test_host host;
    ASSERT_TRUE(host.connect_to(port_1));
    EXPECT_EQ(hex_of(host.receive_frame()), "08C0000000000000");
}

} // namespace
