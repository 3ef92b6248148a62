/*
 * Runs real readers over TCP and checks what a connection writes to the console, sends to the host
 * and reports through the callbacks. A test enables readers on free ports, starts them, connects
 * test hosts and then waits for console lines or callback events before comparing, since the
 * readers work on threads of their own. The expected lines of a connection are built in one place
 * and compared in order. The timing values, the callbacks and the console text are shared with the
 * library, so a test changes timing and callbacks before the readers start.
 */
#include <atomic>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/timing.h"
#include "support/test_host.h"

namespace {

// Compared with the console byte for byte, spelling included. It closes a connection whose host
// went away or stayed silent, and also one ended by stopping the readers.
constexpr char closed_by_client[] = "The client has closed the link, or a timeout has occured";
// Takes the place of the line above when the reader itself gives up the connection after a refused
// frame.
constexpr char closed_by_reader[] = "Closing connection";

// A shortened receive wait: long enough for a test host to answer even on a loaded machine.
constexpr uint32_t short_receive_wait_ms = 1000;

// Reader 7 gives "RDR07:". The buffer also holds the longest case, "RDR255:", which is seven
// characters and the terminator.
std::string rdr(uint8_t reader, const std::string &text) {
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "RDR%02d:", reader);
    return prefix + text;
}

// For reader 0 and "connect" this gives "CB00:on_connect". Having the mark among the console lines
// lets a test check where in the connection the callback ran.
std::string mark(uint8_t reader, const char *callback) {
    char text[32];
    std::snprintf(text, sizeof text, "CB%02d:on_%s", reader, callback);
    return text;
}

// Every line of one connection of `reader`, accepted on `socket` from `client_port`: `loop` holds what
// the receive loop wrote, `closing` the closing line.
std::vector<std::string> connection_of(uint8_t reader, int socket, uint16_t client_port,
                                       const std::vector<std::string> &loop, const char *closing) {
    // The order is part of the check: on_connect runs after "Connected", and on_disconnect between
    // the closing line and "End of connection". A loop of two lines gives eight lines in total.
    std::vector<std::string> lines = {peer_line(reader, "New connection", socket, client_port),
                                      rdr(reader, "Connected"), mark(reader, "connect")};
    for (const std::string &line : loop)
        lines.push_back(rdr(reader, line));
    lines.push_back(rdr(reader, closing));
    lines.push_back(mark(reader, "disconnect"));
    lines.push_back(peer_line(reader, "End of connection", socket, client_port));
    return lines;
}

// HELO frame of a reader whose reader_id is all zero: length 08, type C0 (HELO), six reader_id bytes.
constexpr char zero_id_helo[] = "08C0000000000000";

// A failed ASSERT inside the helper leaves only the helper. ASSERT_NO_FATAL_FAILURE around the
// call is what ends the calling test as well.
class connection_test : public raw_host_test {
  protected:
    // Starts `reader` alone on a free port and connects `host` to it, which receives the HELO.
    void start_and_connect(uint8_t reader, test_host &host) {
        ASSERT_NE(enable_on_free_port(reader), 0);
        ASSERT_TRUE(start_on_free_ports());
        ASSERT_TRUE(host.connect_to(port_of(reader)));
        // This takes the HELO off the connection, so the next receive_frame() returns what the
        // reader sends after it. The reader must not have been given an id.
        EXPECT_EQ(hex_of(host.receive_frame()), zero_id_helo);
    }
};

struct silent_host_case {
    const char *name;
    bool closes; // the host closes its side after the HELO; otherwise it stays silent
};

// Both cases use the same running reader one after the other, and both must give the same console
// lines, because a closed link and an expired wait both count as nothing received.
const silent_host_case silent_host_cases[] = {
    {"host closes after the HELO", true},
    {"host stays silent until the receive wait ends", false},
};

TEST_F(connection_test,
       a_host_that_sends_nothing_gets_the_helo_and_the_connection_ends_with_nothing_received) {
    // Set before the readers start, so the first wait already uses it.
    timing.receive_wait_ms = short_receive_wait_ms;
    ASSERT_NE(enable_on_free_port(0), 0);
    ASSERT_TRUE(start_on_free_ports());
    const uint16_t port = port_of(0);
    size_t connections = 0;
    for (const silent_host_case &c : silent_host_cases) {
        SCOPED_TRACE(c.name);
        ++connections;
        test_host host;
        ASSERT_TRUE(host.connect_to(port));
        // Read while the socket is still open, because the first case closes it before the port is
        // needed.
        const uint16_t client_port = host.local_port();
        EXPECT_EQ(hex_of(host.receive_frame()), zero_id_helo);
        if (c.closes) {
            host.close_link();
        } else {
            EXPECT_TRUE(host.wait_closed()) << "the reader did not close the idle connection";
        }
        // This is the last line of a connection, so once it has appeared the lines before it are
        // complete. The console keeps earlier connections, which is why the number awaited grows
        // with each case.
        ASSERT_TRUE(wait_console_count("RDR00:End of connection", connections));
        const std::string text = console_text();
        // Cuts the console at the last accepted connection, so the lines of the previous case are
        // not compared again.
        const std::string this_connection = text.substr(text.rfind("RDR00:New connection"));
        // The system picks the socket number, so it is read from the console and put into the
        // expected lines. The opening and closing lines must then agree on it.
        EXPECT_EQ(connection_lines(this_connection, 0),
                  connection_of(0, connection_socket(this_connection, 0), client_port,
                                {"Waiting...", "Nothing received"}, closed_by_client));
        // The sent frame and its "Sending" line are not among the lines compared above, so they
        // are counted separately.
        EXPECT_EQ(count_of(this_connection, std::string("RDR00:H>R ") + zero_id_helo + "\n"), 1u);
        EXPECT_EQ(count_of(this_connection, "RDR00:Sending\n"), 1u);
    }
    EXPECT_EQ(connection_events(),
              (std::vector<std::string>{"connect 00", "disconnect 00", "connect 00", "disconnect 00"}));
}

// The thread ids of this process.
std::set<pid_t> thread_ids() {
    // Linux lists one directory per thread here, named after the thread id. If the listing cannot
    // be opened the set stays empty.
    std::set<pid_t> ids;
    DIR *listing = opendir("/proc/self/task");
    if (listing == nullptr) return ids;
    while (const dirent *entry = readdir(listing)) {
        // Skips "." and "..", on which std::stoi would throw.
        if (entry->d_name[0] != '.') ids.insert(static_cast<pid_t>(std::stoi(entry->d_name)));
    }
    closedir(listing);
    return ids;
}

// An empty handler is needed instead of SIG_IGN: an ignored signal does not interrupt a system
// call, a handled one does.
void ignore_signal(int) {}

// Interrupts the system calls of the given threads with a signal whose handler does not restart them,
// as the timers or children of an embedding application do, every few milliseconds until destroyed.
class signal_storm {
  public:
    explicit signal_storm(std::set<pid_t> targets) : targets_(std::move(targets)) {
        struct sigaction action {};
        action.sa_handler = ignore_signal;
        sigemptyset(&action.sa_mask);
        // Without SA_RESTART a blocked call can return with EINTR instead of being resumed by the
        // kernel.
        action.sa_flags = 0;
        // The handler must be in place before the sender starts, since the default action of
        // SIGUSR2 ends the process.
        sigaction(SIGUSR2, &action, &saved_);
        sender_ = std::thread([this] {
            while (!done_.load()) {
                for (pid_t target : targets_)
                    syscall(SYS_tgkill, getpid(), target, SIGUSR2);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~signal_storm() {
        done_.store(true);
        // The sender is joined before the old handler returns; otherwise a late signal could meet
        // the default action and end the process.
        sender_.join();
        sigaction(SIGUSR2, &saved_, nullptr);
    }
    signal_storm(const signal_storm &) = delete;
    signal_storm &operator=(const signal_storm &) = delete;

  private:
    std::set<pid_t> targets_;
    struct sigaction saved_ {};
    std::atomic<bool> done_{false};
    std::thread sender_;
};

TEST_F(connection_test, the_receive_wait_ends_on_time_however_often_signals_interrupt_it) {
    timing.receive_wait_ms = 300;
    // Taken before the reader starts, so the threads that appear afterwards can be told from those
    // of the test itself.
    const std::set<pid_t> before = thread_ids();
    test_host host;
    start_and_connect(0, host);
    std::set<pid_t> library_threads;
    for (pid_t id : thread_ids()) {
        if (before.count(id) == 0) library_threads.insert(id);
    }
    // With no target the storm would interrupt nothing, and the test would pass without having
    // tried anything.
    ASSERT_FALSE(library_threads.empty());
    // It needs a name to live until the end of the test; an unnamed temporary would stop at the
    // end of this statement.
    const signal_storm storm(library_threads);
    // Signals come about every 20 ms, some 15 during the 300 ms wait. A wait begun afresh after
    // each interruption would never run out, so the close shows that the time already spent is
    // counted.
    EXPECT_TRUE(host.wait_closed()) << "the idle connection was not closed";
    EXPECT_TRUE(wait_console("RDR00:Nothing received\n"));
}

// on_connect and on_disconnect see the connection as the reader's status does, and may present a tag:
// accepted and written to the console, it is dropped because no host is present before the session opens.
std::atomic<int> status_connected_in_callback{-1};
// Both values start at -1, meaning that the callback has not run, while -2 in the status means the
// query was refused. They are atomic because the callbacks run outside the test's thread.
std::atomic<int> tag_answer_in_callback{-1};

void present_from_callback(int reader) {
    ZelkTcp_ReaderStatus status{};
    const auto index = static_cast<unsigned char>(reader);
    status_connected_in_callback.store(ZelkTcp_GetReaderStatus(index, &status) == 1 ? status.connected : -2);
    // Each export returns 1 when it accepts, so a sum of 2 means that both did.
    tag_answer_in_callback.store(ZelkTcp_ReaderSendTag(index, "0102") + ZelkTcp_ReaderSendTagRemoved(index));
    // Recorded last: the test waits for this event, and by then both values have been stored.
    record_connect(reader);
}

void status_from_disconnect(int reader) {
    ZelkTcp_ReaderStatus status{};
    status_connected_in_callback.store(
        ZelkTcp_GetReaderStatus(static_cast<unsigned char>(reader), &status) == 1 ? status.connected : -2);
    // Comes after the store for the same reason as in on_connect. The status goes into the same
    // variable, so the test reads the value of on_connect before it closes the link.
    record_disconnect(reader);
}

TEST_F(connection_test, the_connection_callbacks_run_while_the_host_socket_is_published) {
    ASSERT_EQ(ZelkTcp_SetReaderCallbacks(present_from_callback, status_from_disconnect, nullptr, nullptr), 1);
    test_host host;
    start_and_connect(0, host);
    ASSERT_TRUE(wait_connection_events(1));
    EXPECT_EQ(status_connected_in_callback.load(), 1) << "on_connect: not connected";
    EXPECT_EQ(tag_answer_in_callback.load(), 2) << "tag exports refused in on_connect";
    // The tag is written to the console even though it will not reach the host, which shows that
    // the export did its work.
    EXPECT_TRUE(wait_console("RDR00:Sending Tag 0102\nTag: 0102\n"));
    // The length byte counts itself, so a frame with a type and no data has length 2.
    const std::vector<uint8_t> helo_ok = {0x02, /* frame length */ 0x50 /* HELO-OK */};
    const std::vector<uint8_t> keep_alive = {0x02, /* frame length */ 0x00 /* empty I-Block */};
    ASSERT_TRUE(host.send_bytes(helo_ok));
    ASSERT_TRUE(host.send_bytes(keep_alive));
    // The host gets the echo of its keep-alive as the first frame after the HELO. A tag still
    // queued from on_connect would have arrived in its place.
    EXPECT_EQ(hex_of(host.receive_frame()), "0280") << "the tag of on_connect reached the host";
    host.close_link();
    ASSERT_TRUE(wait_connection_events(2));
    EXPECT_EQ(status_connected_in_callback.load(), 1) << "on_disconnect: not connected";
    ZelkTcp_ReaderStatus status{};
    // The status may still read connected while on_disconnect runs, so it is queried only after
    // the closing line.
    ASSERT_TRUE(wait_console("RDR00:End of connection"));
    ASSERT_EQ(ZelkTcp_GetReaderStatus(0, &status), 1);
    EXPECT_EQ(status.connected, 0);
}

// A type byte with the direction bit set is one the reader sends, never one it accepts.
const std::vector<uint8_t> refused_frame = {0x02, /* frame length */ 0x80 /* I-Block, reader to host */};

TEST_F(connection_test, a_refused_frame_ends_the_connection_at_the_next_transmission) {
    test_host host;
    ASSERT_NO_FATAL_FAILURE(start_and_connect(2, host));
    ASSERT_TRUE(host.send_bytes(refused_frame));
    // Waiting here keeps the two frames apart. Sent together they could arrive in one receive, and
    // the console would show one line with both.
    ASSERT_TRUE(wait_console("RDR02:R<H 0280\n"));
    // A good HELO-OK cannot repair the refusal. It only wakes the waiting reader, which finds the
    // connection inactive and leaves without writing these bytes as received.
    ASSERT_TRUE(host.send_bytes({0x02, /* frame length */ 0x50 /* HELO-OK */}));
    EXPECT_TRUE(host.wait_closed()) << "the reader did not close the connection";
    ASSERT_TRUE(wait_console("RDR02:End of connection"));
    const std::string text = console_text();
    EXPECT_EQ(connection_lines(text, 2),
              connection_of(2, connection_socket(text, 2), host.local_port(),
                            {"Waiting...", "R<H 0280", "Waiting...", "Not active"}, closed_by_reader));
    EXPECT_EQ(connection_events(), (std::vector<std::string>{"connect 02", "disconnect 02"}));
}

// Nothing follows the refused frame here, so the reader wakes only when its wait runs out. It then
// reports "Not active" and not "Nothing received": the refusal takes precedence over the timeout.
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

TEST_F(connection_test, every_received_byte_is_written_in_hex_and_the_session_goes_on) {
    test_host host;
    ASSERT_NO_FATAL_FAILURE(start_and_connect(1, host));
    // The start of a longer frame: kept for the next receive, so nothing is refused.
    ASSERT_TRUE(host.send_bytes({0x0A, /* frame length */ 0x00, /* I-Block */ 0x9F, 0xAB}));
    // The length byte announces ten bytes and only four were sent. Waiting for the line makes sure
    // they were received before the host closes.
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
    const std::string prefix = rdr(reader, "R<H ");
    for (const std::string &line : connection_lines(text, reader)) {
        // Only the hex after the prefix is kept, so the entries can be joined and compared with
        // the bytes sent.
        if (line.starts_with(prefix)) receives.push_back(line.substr(prefix.size()));
    }
    return receives;
}

TEST_F(connection_test, bytes_beyond_256_waiting_at_once_are_received_and_handed_on_separately) {
    test_host host;
    ASSERT_NO_FATAL_FAILURE(start_and_connect(3, host));
    std::vector<uint8_t> burst = {0x02, /* frame length */ 0x50 /* HELO-OK: plain session */};
    // The burst is 2 + 100 * 3 = 302 bytes. The first 256 hold the HELO-OK, 84 whole frames and
    // two bytes of the next, so one frame is split between the receives.
    for (uint8_t i = 0; i < 100; ++i)
        burst.insert(burst.end(), {0x03, /* frame length */ 0x00, /* I-Block */ i /* data */});
    ASSERT_TRUE(host.send_bytes(burst));
    // Closing straight after sending loses nothing: TCP delivers the bytes already sent before it
    // reports the end.
    host.close_link();
    ASSERT_TRUE(wait_console("RDR03:End of connection"));
    const std::vector<std::string> receives = received_hex(console_text(), 3);
    ASSERT_EQ(receives.size(), 2u) << "302 bytes waiting at once are two receives";
    EXPECT_EQ(receives[0].size(), 2u * 256) << "the first receive is a full 256 bytes";
    // Joined, the two receives must give back the burst, so no byte was lost or repeated at the
    // cut.
    EXPECT_EQ(receives[0] + receives[1], hex_of(burst));
    EXPECT_EQ(count_of(console_text(), "RDR03:Not active"), 0u) << "a frame cut between receives was refused";
}

TEST_F(connection_test, stop_ends_a_served_connection_with_wait_failed) {
    test_host host;
    ASSERT_NO_FATAL_FAILURE(start_and_connect(0, host));
    // The reader is waiting for the host when the stop comes, and its wait ends with "Wait failed"
    // instead of a timeout.
    ASSERT_EQ(ZelkTcp_ReadersStop(), 1);
    EXPECT_TRUE(host.wait_closed()) << "stop did not close the host connection";
    // The console is read after the shutdown has returned, so the closing lines and the callback
    // marks can be compared as a finished whole.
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
        EXPECT_FALSE(host_a.receive_frame().empty()) << "no HELO, round " << round;
        EXPECT_FALSE(host_b.receive_frame().empty()) << "no HELO, round " << round;
        host_a.close_link();
        host_b.close_link();
        // Two readers with a connect and a disconnect each make four events per round, so 12 are
        // awaited in the third.
        ASSERT_TRUE(wait_connection_events(4u * round));
        // The next round connects again only after both readers have finished with the previous
        // hosts.
        ASSERT_TRUE(wait_console_count("RDR10:End of connection", round));
        ASSERT_TRUE(wait_console_count("RDR11:End of connection", round));
    }
    ASSERT_EQ(ZelkTcp_ShutdownReaderLibrary(), 1);
    std::vector<std::string> of_a;
    std::vector<std::string> of_b;
    // The two readers run side by side and their events may mix in any order. Sorting them by the
    // reader number at the end leaves one sequence per reader, whose order is fixed.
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

TEST_F(connection_test, a_second_host_waits_in_the_backlog_until_the_first_connection_ended) {
    ASSERT_NE(enable_on_free_port(0), 0);
    ASSERT_TRUE(start_on_free_ports());
    const uint16_t port = port_of(0);
    test_host first;
    ASSERT_TRUE(first.connect_to(port));
    EXPECT_EQ(hex_of(first.receive_frame()), zero_id_helo);
    test_host second;
    // The kernel completes a TCP connection before the program accepts it, so connecting succeeds
    // while the reader is still busy with the first host.
    ASSERT_TRUE(second.connect_to(port)) << "the backlog takes the second connection";
    // The listener is still serving the first host once it handled bytes that were sent after the
    // second host had connected.
    ASSERT_TRUE(first.send_bytes({0x0A, /* frame length, the rest to follow */}));
    ASSERT_TRUE(wait_console("RDR00:R<H 0A\n"));
    EXPECT_EQ(count_of(console_text(), "RDR00:New connection"), 1u) << "second host accepted too early";
    // A HELO for the second host would already be waiting here if it had been accepted.
    EXPECT_TRUE(second.nothing_pending()) << "second host got bytes while the first was served";
    first.close_link();
    // Getting this HELO means the second connection was accepted, so its opening line can now be
    // looked for.
    EXPECT_EQ(hex_of(second.receive_frame()), zero_id_helo) << "second host not served after the first";
    const std::string text = console_text();
    const size_t first_end = text.find("RDR00:End of connection");
    const size_t second_start = text.rfind("RDR00:New connection");
    ASSERT_NE(first_end, std::string::npos);
    // The first closing line must stand before the last opening line, which shows that the two
    // connections did not overlap.
    EXPECT_LT(first_end, second_start) << text;
    EXPECT_EQ(count_of(text, "RDR00:New connection"), 2u);
    // The search for the socket starts at the end of the first connection; from the beginning it
    // would give the first host's socket. The port then ties the line to the second host.
    EXPECT_NE(text.find(peer_line(0, "New connection", connection_socket(text.substr(first_end), 0),
                                  second.local_port())),
              std::string::npos)
        << "the second connection names the second host";
}

TEST_F(connection_test, the_helo_carries_each_readers_id) {
    const unsigned char id_a[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    const unsigned char id_b[6] = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5};
    // Both ids are set before the readers are enabled and started. Reader 22 gets none, which
    // shows that the ids are kept per reader.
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
    EXPECT_EQ(hex_of(host_a.receive_frame()), "08C0112233445566");
    EXPECT_EQ(hex_of(host_b.receive_frame()), "08C0A0B1C2D3E4F5");
    EXPECT_EQ(hex_of(host_c.receive_frame()), zero_id_helo) << "a reader without an id announces zeros";
    // The frame can reach the host before its console line is written, so the line is waited for.
    EXPECT_TRUE(wait_console("RDR20:H>R 08C0112233445566\n"));
    EXPECT_TRUE(wait_console("RDR21:H>R 08C0A0B1C2D3E4F5\n"));
}

TEST_F(connection_test, with_null_callbacks_connections_run_without_notifying_anyone) {
    ASSERT_EQ(ZelkTcp_SetReaderCallbacks(nullptr, nullptr, nullptr, nullptr), 1);
    test_host host;
    ASSERT_NO_FATAL_FAILURE(start_and_connect(0, host));
    ASSERT_TRUE(host.send_bytes({0x02, /* frame length */ 0x50 /* HELO-OK */}));
    ASSERT_TRUE(wait_console("RDR00:R<H 0250\n"));
    host.close_link();
    ASSERT_TRUE(wait_console("RDR00:End of connection"));
    // The same steps would normally record a connect and a disconnect. An empty list shows that
    // the null callbacks replaced the recording ones.
    EXPECT_TRUE(connection_events().empty());
}

} // namespace
