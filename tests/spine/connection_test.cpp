/*
 * Drives readers with test hosts over TCP and checks the life of a connection from three sides:
 * the frames the host receives, the console text, and the recorded connect and disconnect
 * callbacks. A test enables readers on free ports, starts them, connects hosts and takes the HELO,
 * then provokes one way for the session to go on or end. Because the readers work concurrently
 * with the test, the tests wait for a console line, an event count or a closed socket before they
 * compare. Expected console lines are built by connection_of, so the order of log lines and
 * callbacks is checked in one comparison. Receive waits are shortened before the readers start.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "platform/timing.h"
#include "spine_fixture.h"

namespace {

// Expected closing line when the host closes, when a silent host runs into the receive wait, and
// when the readers are stopped. It is compared character by character, so it must equal the
// console output exactly.
constexpr char closed_by_client[] = "The client has closed the link, or a timeout has occured";
// Expected closing line once the reader has refused a frame, even if the receive wait is what ends
// the loop.
constexpr char closed_by_reader[] = "Closing connection";

// A shortened receive wait: long enough for a test host to answer even on a loaded machine.
constexpr uint32_t short_receive_wait_ms = 1000;

// Eight bytes hold the prefix for every uint8_t: reader 2 gives "RDR02:", and 255 gives seven
// characters plus the terminator.
std::string rdr(uint8_t reader, const std::string &text) {
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "RDR%02d:", reader);
    return prefix + text;
}

// The line a callback leaves between the reader's own lines, such as "CB02:on_connect" for reader
// 2. It lets a test check when a callback ran relative to the log.
std::string mark(uint8_t reader, const char *callback) {
    char text[32];
    std::snprintf(text, sizeof text, "CB%02d:on_%s", reader, callback);
    return text;
}

// Every line of one connection of `reader`, accepted on `socket` from `client_port`: `loop` holds what
// the receive loop wrote, `closing` the closing line.
std::vector<std::string> connection_of(uint8_t reader, int socket, uint16_t client_port,
                                       const std::vector<std::string> &loop, const char *closing) {
    // The connect callback is expected after "Connected" and before the first line of the receive
    // loop.
    std::vector<std::string> lines = {peer_line(reader, "New connection", socket, client_port),
                                      rdr(reader, "Connected"), mark(reader, "connect")};
    for (const std::string &line : loop)
        lines.push_back(rdr(reader, line));
    // The disconnect callback comes after the closing line but before "End of connection". A test
    // that has waited for "End of connection" can therefore rely on the callback having run.
    lines.push_back(rdr(reader, closing));
    lines.push_back(mark(reader, "disconnect"));
    lines.push_back(peer_line(reader, "End of connection", socket, client_port));
    return lines;
}

// HELO frame of a reader whose reader_id is all zero: length 08, type C0 (HELO), six reader_id bytes.
constexpr char zero_id_helo[] = "08C0000000000000";

// Shared start for the tests that need a single reader and a host that already has its HELO.
class connection_test : public spine_test {
  protected:
    // Starts `reader` alone on a free port and connects `host` to it, which receives the HELO.
    void start_and_connect(uint8_t reader, test_host &host) {
        // A failed ASSERT returns from this helper only, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_NE(enable_on_free_port(reader), 0);
        ASSERT_TRUE(start_on_free_ports());
        ASSERT_TRUE(host.connect_to(port_of(reader)));
        EXPECT_EQ(hex_of(host.receive_frame()), zero_id_helo);
    }
};

struct silent_host_case {
    const char *name;
    bool closes; // the host closes its side after the HELO; otherwise it stays silent
};

const silent_host_case silent_host_cases[] = {
    {"host closes after the HELO", true},
    {"host stays silent until the receive wait ends", false},
};

// Both cases run one after the other against the same started reader, which also shows that it
// accepts a new host after either kind of ending.
TEST_F(connection_test,
       a_host_that_sends_nothing_gets_the_helo_and_the_connection_ends_with_nothing_received) {
    timing.receive_wait_ms = short_receive_wait_ms;
    ASSERT_NE(enable_on_free_port(0), 0);
    ASSERT_TRUE(start_on_free_ports());
    const uint16_t port = port_of(0);
    size_t connections = 0;
    for (const silent_host_case &c : silent_host_cases) {
        SCOPED_TRACE(c.name);
        // The console text accumulates over the cases, so the second pass must wait for two "End
        // of connection" lines; waiting for one would succeed at once on the first case's line.
        ++connections;
        test_host host;
        ASSERT_TRUE(host.connect_to(port));
        // Read while the link is still open, since the host may close it below.
        const uint16_t client_port = host.local_port();
        EXPECT_EQ(hex_of(host.receive_frame()), zero_id_helo);
        if (c.closes) {
            host.close_link();
        } else {
            EXPECT_TRUE(host.wait_closed()) << "the reader did not close the idle connection";
        }
        ASSERT_TRUE(wait_console_count("RDR00:End of connection", connections));
        const std::string text = console_text();
        // Cuts off the earlier case: the last "New connection" starts the current one. The wait
        // above ensures that it is there, as substr would throw on npos.
        const std::string this_connection = text.substr(text.rfind("RDR00:New connection"));
        // Both cases expect the same lines, because the log does not tell a closed link from an
        // expired wait.
        EXPECT_EQ(connection_lines(this_connection, 0),
                  connection_of(0, connection_socket(this_connection, 0), client_port,
                                {"Waiting...", "Nothing received"}, closed_by_client));
        // The lines about sending are not among those connection_of lists, so they are counted
        // separately. The trailing newline makes sure nothing follows the HELO's eight bytes.
        EXPECT_EQ(count_of(this_connection, std::string("RDR00:H>R ") + zero_id_helo + "\n"), 1u);
        EXPECT_EQ(count_of(this_connection, "RDR00:Sending\n"), 1u);
    }
    // One connect and disconnect pair per case, so another case in the table needs another pair
    // here.
    EXPECT_EQ(connection_events(),
              (std::vector<std::string>{"connect 00", "disconnect 00", "connect 00", "disconnect 00"}));
}

// A type byte with the direction bit set is one the reader sends, never one it accepts.
const std::vector<uint8_t> refused_frame = {0x02, /* frame length */ 0x80 /* I-Block, reader to host */};

// A refusal does not close the link at once: the reader goes back to waiting and ends the session
// when the next bytes arrive.
TEST_F(connection_test, a_refused_frame_ends_the_connection_at_the_next_transmission) {
    test_host host;
    ASSERT_NO_FATAL_FAILURE(start_and_connect(2, host));
    ASSERT_TRUE(host.send_bytes(refused_frame));
    // Keeps the two frames in separate receives. Sent back to back, they could arrive together and
    // be logged as one line, "R<H 02800250".
    ASSERT_TRUE(wait_console("RDR02:R<H 0280\n"));
    ASSERT_TRUE(host.send_bytes({0x02, /* frame length */ 0x50 /* HELO-OK */}));
    EXPECT_TRUE(host.wait_closed()) << "the reader did not close the connection";
    ASSERT_TRUE(wait_console("RDR02:End of connection"));
    const std::string text = console_text();
    // There is no "R<H 0250" line: the second frame only wakes the reader, which then reports "Not
    // active" without logging those bytes.
    EXPECT_EQ(connection_lines(text, 2),
              connection_of(2, connection_socket(text, 2), host.local_port(),
                            {"Waiting...", "R<H 0280", "Waiting...", "Not active"}, closed_by_reader));
    EXPECT_EQ(connection_events(), (std::vector<std::string>{"connect 02", "disconnect 02"}));
}

// Same refusal, but the host sends nothing more, so the shortened wait wakes the reader. The lines
// must match the previous test's, with "Not active" where an unrefused silent session says
// "Nothing received".
TEST_F(connection_test, a_refused_frame_ends_the_connection_when_the_receive_wait_ends) {
    timing.receive_wait_ms = short_receive_wait_ms;
    test_host host;
    ASSERT_NO_FATAL_FAILURE(start_and_connect(2, host));
    ASSERT_TRUE(host.send_bytes(refused_frame));
    EXPECT_TRUE(host.wait_closed()) << "the reader did not close the connection";
    ASSERT_TRUE(wait_console("RDR02:End of connection"));
    const std::string text = console_text();
    EXPECT_EQ(connection_lines(text, 2),
              connection_of(2, connection_socket(text, 2), host.local_port(),
                            {"Waiting...", "R<H 0280", "Waiting...", "Not active"}, closed_by_reader));
}

// The length byte counts itself, so 0A announces ten bytes; four are sent and six stay
// outstanding. The incomplete frame must be logged yet leave the session open until the host
// closes.
TEST_F(connection_test, every_received_byte_is_written_in_hex_and_the_session_goes_on) {
    test_host host;
    ASSERT_NO_FATAL_FAILURE(start_and_connect(1, host));
    // The start of a longer frame: kept for the next receive, so nothing is refused.
    ASSERT_TRUE(host.send_bytes({0x0A, /* frame length */ 0x00, /* I-Block */ 0x9F, 0xAB}));
    ASSERT_TRUE(wait_console("RDR01:R<H 0A009FAB\n"));
    const uint16_t client_port = host.local_port();
    host.close_link();
    ASSERT_TRUE(wait_console("RDR01:End of connection"));
    const std::string text = console_text();
    EXPECT_EQ(connection_lines(text, 1),
              connection_of(1, connection_socket(text, 1), client_port,
                            {"Waiting...", "R<H 0A009FAB", "Waiting...", "Nothing received"},
                            closed_by_client));
}

// The hex of every "R<H" line of `reader` in `text`, one entry per line.
std::vector<std::string> received_hex(const std::string &text, uint8_t reader) {
    std::vector<std::string> receives;
    // Only the hex remains after the prefix is removed, two characters per received byte, so
    // entries can be joined and compared with hex_of.
    const std::string prefix = rdr(reader, "R<H ");
    for (const std::string &line : connection_lines(text, reader)) {
        if (line.starts_with(prefix)) receives.push_back(line.substr(prefix.size()));
    }
    return receives;
}

// Checks that a frame split by the 256-byte receive limit is put together again. The burst is 2 +
// 100 * 3 = 302 bytes, leaving 46 for the second receive. After HELO-OK, 254 bytes of the first
// receive hold 84 whole I-Blocks and two bytes of the next, whose data byte comes with the second
// receive.
TEST_F(connection_test, bytes_beyond_256_waiting_at_once_are_received_and_handed_on_separately) {
    test_host host;
    ASSERT_NO_FATAL_FAILURE(start_and_connect(3, host));
    std::vector<uint8_t> burst = {0x02, /* frame length */ 0x50 /* HELO-OK: plain session */};
    for (uint8_t i = 0; i < 100; ++i)
        burst.insert(burst.end(), {0x03, /* frame length */ 0x00, /* I-Block */ i /* data */});
    ASSERT_TRUE(host.send_bytes(burst));
    host.close_link();
    ASSERT_TRUE(wait_console("RDR03:End of connection"));
    const std::vector<std::string> receives = received_hex(console_text(), 3);
    ASSERT_EQ(receives.size(), 2u) << "302 bytes waiting at once are two receives";
    EXPECT_EQ(receives[0].size(), 2u * 256) << "the first receive is a full 256 bytes";
    // Joined, the receives must equal the burst, which rules out lost, repeated or reordered bytes
    // at the cut.
    EXPECT_EQ(receives[0] + receives[1], hex_of(burst));
    EXPECT_EQ(count_of(console_text(), "RDR03:Not active"), 0u) << "a frame cut between receives was refused";
}

// The stop interrupts the reader's wait, which shows as "Wait failed" in place of "Nothing
// received".
TEST_F(connection_test, stop_ends_a_served_connection_with_wait_failed) {
    test_host host;
    ASSERT_NO_FATAL_FAILURE(start_and_connect(0, host));
    ASSERT_EQ(ZelkTcp_ReadersStop(), 1);
    EXPECT_TRUE(host.wait_closed()) << "stop did not close the host connection";
    // The console is read without a wait_console call, so "End of connection" must already be
    // written when stop and shutdown have returned.
    ASSERT_EQ(ZelkTcp_ShutdownReaderLibrary(), 1);
    const std::string text = console_text();
    EXPECT_EQ(connection_lines(text, 0), connection_of(0, connection_socket(text, 0), host.local_port(),
                                                       {"Waiting...", "Wait failed"}, closed_by_client));
    EXPECT_EQ(connection_events(), (std::vector<std::string>{"connect 00", "disconnect 00"}));
}

TEST_F(connection_test, each_connection_is_announced_once_and_ended_once_in_that_order) {
    ASSERT_NE(enable_on_free_port(10), 0);
    ASSERT_NE(enable_on_free_port(11), 0);
    ASSERT_TRUE(start_on_free_ports());
    const uint16_t port_a = port_of(10);
    const uint16_t port_b = port_of(11);
    constexpr int rounds = 3;
    for (int round = 1; round <= rounds; ++round) {
        test_host host_a;
        test_host host_b;
        ASSERT_TRUE(host_a.connect_to(port_a));
        ASSERT_TRUE(host_b.connect_to(port_b));
        // Taking the HELO first makes sure the reader is serving the host before the link is
        // closed.
        EXPECT_FALSE(host_a.receive_frame().empty()) << "no HELO, round " << round;
        EXPECT_FALSE(host_b.receive_frame().empty()) << "no HELO, round " << round;
        host_a.close_link();
        host_b.close_link();
        // Two readers with a connect and a disconnect each make four events a round: 4, 8, then 12
        // in total.
        ASSERT_TRUE(wait_connection_events(4u * round));
        ASSERT_TRUE(wait_console_count("RDR10:End of connection", round));
        ASSERT_TRUE(wait_console_count("RDR11:End of connection", round));
    }
    // Events are read after shutdown, so a second disconnect raised by the shutdown itself would
    // also be caught.
    ASSERT_EQ(ZelkTcp_ShutdownReaderLibrary(), 1);
    std::vector<std::string> of_a;
    std::vector<std::string> of_b;
    // The two readers run independently and their events may interleave, so only the order within
    // each reader is compared. Anything not ending in "10" lands in of_b, where an event of an
    // unexpected reader breaks the comparison.
    for (const std::string &event : connection_events())
        (event.ends_with("10") ? of_a : of_b).push_back(event);
    std::vector<std::string> expected_a;
    std::vector<std::string> expected_b;
    for (int round = 0; round < rounds; ++round) {
        expected_a.insert(expected_a.end(), {"connect 10", "disconnect 10"});
        expected_b.insert(expected_b.end(), {"connect 11", "disconnect 11"});
    }
    EXPECT_EQ(of_a, expected_a);
    EXPECT_EQ(of_b, expected_b);
}

// A reader serves one host at a time. The system completes the second TCP connection before the
// reader accepts it, so connect_to succeeds although no HELO follows yet.
TEST_F(connection_test, a_second_host_waits_in_the_backlog_until_the_first_connection_ended) {
    ASSERT_NE(enable_on_free_port(0), 0);
    ASSERT_TRUE(start_on_free_ports());
    const uint16_t port = port_of(0);
    test_host first;
    ASSERT_TRUE(first.connect_to(port));
    EXPECT_EQ(hex_of(first.receive_frame()), zero_id_helo);
    test_host second;
    ASSERT_TRUE(second.connect_to(port)) << "the backlog takes the second connection";
    // The listener is still serving the first host once it handled bytes that were sent after the
    // second host had connected.
    ASSERT_TRUE(first.send_bytes({0x0A, /* frame length, the rest to follow */}));
    // A lone length byte is an incomplete frame, so it proves the first session is active without
    // ending it.
    ASSERT_TRUE(wait_console("RDR00:R<H 0A\n"));
    EXPECT_EQ(count_of(console_text(), "RDR00:New connection"), 1u) << "second host accepted too early";
    EXPECT_TRUE(second.nothing_pending()) << "second host got bytes while the first was served";
    first.close_link();
    EXPECT_EQ(hex_of(second.receive_frame()), zero_id_helo) << "second host not served after the first";
    const std::string text = console_text();
    const size_t first_end = text.find("RDR00:End of connection");
    const size_t second_start = text.rfind("RDR00:New connection");
    ASSERT_NE(first_end, std::string::npos);
    // The second "New connection" must come after the first "End of connection". The count below
    // confirms that there really are two, as rfind alone could return the first one or npos.
    EXPECT_LT(first_end, second_start) << text;
    EXPECT_EQ(count_of(text, "RDR00:New connection"), 2u);
    // Searching from the first connection's end makes connection_socket pick the second
    // connection's socket.
    EXPECT_NE(text.find(peer_line(0, "New connection", connection_socket(text.substr(first_end), 0),
                                  second.local_port())),
              std::string::npos)
        << "the second connection names the second host";
}

// Three readers are connected at the same time, so an id sent by the wrong reader would show.
// Reader 22 is given no id on purpose.
TEST_F(connection_test, the_helo_carries_each_readers_id) {
    const unsigned char id_a[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    const unsigned char id_b[6] = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5};
    ASSERT_EQ(ZelkTcp_SetReaderId(20, id_a), 1);
    ASSERT_EQ(ZelkTcp_SetReaderId(21, id_b), 1);
    ASSERT_NE(enable_on_free_port(20), 0);
    ASSERT_NE(enable_on_free_port(21), 0);
    ASSERT_NE(enable_on_free_port(22), 0);
    ASSERT_TRUE(start_on_free_ports());
    const uint16_t port_a = port_of(20);
    const uint16_t port_b = port_of(21);
    const uint16_t port_c = port_of(22);
    test_host host_a;
    test_host host_b;
    test_host host_c;
    ASSERT_TRUE(host_a.connect_to(port_a));
    ASSERT_TRUE(host_b.connect_to(port_b));
    ASSERT_TRUE(host_c.connect_to(port_c));
    // The id follows 08 C0 in the byte order in which it was set.
    EXPECT_EQ(hex_of(host_a.receive_frame()), "08C0112233445566");
    EXPECT_EQ(hex_of(host_b.receive_frame()), "08C0A0B1C2D3E4F5");
    EXPECT_EQ(hex_of(host_c.receive_frame()), zero_id_helo) << "a reader without an id announces zeros";
    // Waiting here keeps the test independent of whether the reader logs the HELO before or after
    // the host receives it.
    EXPECT_TRUE(wait_console("RDR20:H>R 08C0112233445566\n"));
    EXPECT_TRUE(wait_console("RDR21:H>R 08C0A0B1C2D3E4F5\n"));
}

// Null callbacks are accepted and must be set before the start, so that the whole connection runs
// without them.
TEST_F(connection_test, with_null_callbacks_connections_run_without_notifying_anyone) {
    ASSERT_EQ(ZelkTcp_SetReaderCallbacks(nullptr, nullptr, nullptr, nullptr), 1);
    test_host host;
    ASSERT_NO_FATAL_FAILURE(start_and_connect(0, host));
    ASSERT_TRUE(host.send_bytes({0x02, /* frame length */ 0x50 /* HELO-OK */}));
    ASSERT_TRUE(wait_console("RDR00:R<H 0250\n"));
    host.close_link();
    ASSERT_TRUE(wait_console("RDR00:End of connection"));
    // An empty list shows that no recording callback was called in spite of a full connection.
    EXPECT_TRUE(connection_events().empty());
}

} // namespace
