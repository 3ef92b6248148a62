/*
 * Checks how queued blocks leave for the host, first one sending step at a time and then with the
 * scheduler running. The send_outbound tests put a real loopback socket into a slot of readers
 * that were never started, queue blocks and call the step themselves, so the result of each visit
 * can be seen in the return value, the queue, the wire and the console. The last test starts two
 * readers and lets the library empty the queue. Access to working_set needs a reader_scope for the
 * reader concerned, which the fixture's helpers open for each call.
 */
#include "net/scheduler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/block_queue.h"
#include "core/context_switch.h"
#include "core/reader_table.h"
#include "support/test_host.h"

namespace {

// The reader whose slot send_outbound is given; the readers are not started, so no library thread
// sends or receives on its connection.
constexpr uint8_t sending_reader = 5;

// A data block for the host: type 0x00 (I-Block), one payload byte that names it.
link_block reply(uint8_t number) {
    // The frame for this block is two bytes longer than its payload, for length and type:
    // reply(0x01) leaves as 03 80 01. The number thus identifies the block both at the host and in
    // the console.
    link_block block{};
    block.type = 0x00;
    block.length = 1;
    block.payload[0] = number;
    return block;
}

// Reader 5's slot holding a real loopback connection to a test host, and its outbound queue.
class send_outbound_test : public raw_host_test {
  protected:
    void SetUp() override {
        raw_host_test::SetUp();
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, so the system picks a free one at bind and
        // getsockname reads it back for the host.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
        // The connect completes before accept4 is called because the listening socket's backlog
        // holds the connection; one thread can therefore play both ends. Closing the listener
        // afterwards leaves the accepted socket open.
        ASSERT_TRUE(host.connect_to(ntohs(address.sin_port)));
        reader_end = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        close(listener);
        ASSERT_GE(reader_end, 0);
        // Socket and active session are what a send needs: with the session inactive,
        // send_outbound would discard the block. The queue has to be created inside the scope, so
        // that it becomes reader 5's own.
        slot().host_socket.store(reader_end);
        slot().session.active.store(1);
        reader_scope scope(sending_reader);
        working_set.outbound_queue = queue_create(outbound_capacity);
    }
    void TearDown() override {
        // The slot gives up the descriptor before it is closed, so it never names a closed socket.
        slot().host_socket.store(no_socket);
        close(reader_end);
        raw_host_test::TearDown();
    }
    static reader_slot &slot() { return reader_table[sending_reader]; }
    // One scheduler visit's sending step, in the reader's context.
    bool send_once() {
        reader_scope scope(sending_reader);
        return send_outbound(slot());
    }
    int32_t queued() {
        reader_scope scope(sending_reader);
        return queue_count(working_set.outbound_queue);
    }
    void queue(const link_block &block) {
        reader_scope scope(sending_reader);
        ASSERT_TRUE(queue_push(working_set.outbound_queue, block));
    }
    test_host host;
    int reader_end = -1;
};

TEST_F(send_outbound_test, three_queued_replies_leave_one_per_visit_in_queue_order) {
    for (uint8_t number : {0x01, 0x02, 0x03})
        queue(reply(number));
    const char *frames[] = {
        "038001", // length 03, type 80 (I-Block, reader to host), payload 01
        "038002",
        "038003",
    };
    // The count falls from 3 to 2, 1 and 0, hence 2 - visit. The host takes its one frame before
    // nothing_pending is asked, so a second frame from the same visit would show up there.
    for (int visit = 0; visit < 3; ++visit) {
        SCOPED_TRACE("visit " + std::to_string(visit + 1));
        clear_console();
        EXPECT_TRUE(send_once());
        EXPECT_EQ(queued(), 2 - visit);
        EXPECT_EQ(hex_of(host.receive_frame()), frames[visit]);
        EXPECT_TRUE(host.nothing_pending()) << "more than one frame in one visit";
        EXPECT_EQ(console_text(), std::string("IP<") + frames[visit] + "\r\nRDR05:H>R " + frames[visit] +
                                      "\nRDR05:Sending\nIP:Ack\r\n");
    }
    clear_console();
    EXPECT_FALSE(send_once()) << "empty queue";
    EXPECT_EQ(console_text(), "") << "a visit with nothing queued writes nothing";
}

// Follows one block through three visits: the failed send ends the session but keeps the block,
// the next visit finds the session inactive and removes the block without sending, and the third
// finds an empty queue. All three return false, so the console and the count tell them apart.
TEST_F(send_outbound_test, a_send_to_a_vanished_host_fails_and_the_next_visit_discards_the_block) {
    queue(reply(0x0A));
    host.reset_link();
    // Waits until the reset has reached the reader's socket. Without this the send could still
    // succeed into the local buffer.
    pollfd watched{reader_end, POLLIN, 0};
    ASSERT_EQ(poll(&watched, 1, static_cast<int>(test_deadline.count())), 1) << "the reset never arrived";
    clear_console();
    EXPECT_FALSE(send_once());
    EXPECT_EQ(
        console_text(),
        "IP<03800A\r\nRDR05:H>R 03800A\nRDR05:Sending\nRDR05:Send failed (maybe the client has closed the "
        "link?)\n");
    EXPECT_EQ(slot().session.active.load(), 0u) << "the session stays active after a failed send";
    EXPECT_EQ(queued(), 1) << "the block is kept after a failed send";
    clear_console();
    EXPECT_FALSE(send_once());
    EXPECT_EQ(console_text(), "IP<03800A\r\nRDR05:H>R 03800A\nRDR05:Not active\n");
    EXPECT_EQ(queued(), 0) << "the block of an inactive connection is discarded";
    clear_console();
    EXPECT_FALSE(send_once());
    EXPECT_EQ(console_text(), "");
}

TEST_F(send_outbound_test, a_block_that_cannot_be_framed_stays_at_the_head) {
    link_block too_long = reply(0x00);
    too_long.length = 81; // one more than a frame carries
    queue(too_long);
    // A good block behind the bad one shows that the head is not passed over: the count stays 2
    // and the host receives nothing.
    queue(reply(0x01));
    // The refusal is traced at every visit; the wait that it begins is reported once.
    for (const char *expected : {"IP<bad format\r\nRDR05:Nothing to send\n", "IP<bad format\r\n"}) {
        clear_console();
        EXPECT_FALSE(send_once());
        EXPECT_EQ(console_text(), expected);
        EXPECT_EQ(queued(), 2);
    }
    EXPECT_TRUE(host.nothing_pending());
}

using scheduler_test = raw_host_test;

TEST_F(scheduler_test, three_replies_queued_at_once_reach_the_host_in_queue_order) {
    ASSERT_NE(enable_on_free_port(8), 0);
    ASSERT_NE(enable_on_free_port(9), 0) << "a second reader, so that a pass visits more than one";
    ASSERT_TRUE(start_on_free_ports());
    const uint16_t port = port_of(8);
    test_host host;
    ASSERT_TRUE(host.connect_to(port));
    EXPECT_EQ(hex_of(host.receive_frame()), "08C0000000000000");
    {
        // The pushes need reader 8's working set; the braces end the scope before the host waits
        // for the frames.
        reader_scope scope(8);
        for (uint8_t number : {0x01, 0x02, 0x03})
            ASSERT_TRUE(queue_push(working_set.outbound_queue, reply(number)));
    }
    EXPECT_EQ(hex_of(host.receive_frame()), "038001");
    EXPECT_EQ(hex_of(host.receive_frame()), "038002");
    EXPECT_EQ(hex_of(host.receive_frame()), "038003");
    // Waits for the last of the three lines before copying the text. A missing first or second
    // line gives npos, the largest size_t, and fails a comparison below; a missing third would
    // pass there, so this wait is what covers it.
    ASSERT_TRUE(wait_console("RDR08:H>R 038003\n"));
    const std::string text = console_text();
    const size_t first = text.find("RDR08:H>R 038001\n");
    const size_t second = text.find("RDR08:H>R 038002\n");
    const size_t third = text.find("RDR08:H>R 038003\n");
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    EXPECT_EQ(count_of(text, "RDR09:"), 0u) << "a reader with nothing queued writes nothing";
}

} // namespace
