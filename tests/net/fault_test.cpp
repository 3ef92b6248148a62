// Faults injected at the wire, seen from a raw host: every action in both directions, with its console line
// and its count, the repeatability of the chance draws, and a busy reader.
#include <string>
#include <vector>

#include "platform/timing.h"
#include "support/test_host.h"

namespace {

// A version read and a reader-ID read, each one TLV in one I-Block, and their replies from a reader whose
// ID is all zero.
const std::vector<uint8_t> helo_ok = {0x02, /* frame length */ 0x50 /* HELO-OK */};
// The length byte counts itself as well as the type byte and the payload: 04 here stands for the
// four bytes 04 00 02 00, and a bare type byte makes a frame of length 02.
const std::vector<uint8_t> version_read = {0x04, 0x00 /* I-Block */, 0x02, 0x00 /* TLV 02, empty */};
const std::vector<uint8_t> id_read = {0x04, 0x00 /* I-Block */, 0x03, 0x00 /* TLV 03, empty */};
const std::vector<uint8_t> keep_alive = {0x02, 0x00 /* empty I-Block */};
// Length 07, type 80 (an I-Block from reader to host), then TLV 02 with its length 03 and value 01
// 00 00. The corrupted form differs in the last byte alone, 00 inverted to FF, so its length is
// still right and the host can read it as a whole frame.
constexpr char version_reply[] = "07800203010000";
constexpr char version_reply_corrupted[] = "078002030100FF";
constexpr char id_reply[] = "0A800306000000000000";
// The reader answers an empty I-Block with an empty I-Block, type 00 coming back as 80. Tests use
// it as a marker that ends a run of replies.
constexpr char echo[] = "0280";

// One row of the table below. Frames are listed in the order of arrival, and param_ms is non-zero
// just for delay and slice, which need a time. A lost version read and a lost version reply look
// the same to the host: the ID reply alone arrives.
struct fault_case {
    const char *name;
    int direction;
    int action;
    int param_ms;
    std::vector<std::string> frames; // what the host receives after both reads; "closed": the connection ends
};

// Each fault acts once (count 1) on the first I-Block it meets: the version read or its reply.
const fault_case fault_cases[] = {
    {.name = "drop to host",
     .direction = ZELKTCP_TO_HOST,
     .action = ZELKTCP_FAULT_DROP,
     .param_ms = 0,
     .frames = {id_reply}},
    {.name = "delay to host",
     .direction = ZELKTCP_TO_HOST,
     .action = ZELKTCP_FAULT_DELAY,
     .param_ms = 100,
     .frames = {version_reply, id_reply}},
    {.name = "corrupt to host",
     .direction = ZELKTCP_TO_HOST,
     .action = ZELKTCP_FAULT_CORRUPT,
     .param_ms = 0,
     .frames = {version_reply_corrupted, id_reply}},
    {.name = "duplicate to host",
     .direction = ZELKTCP_TO_HOST,
     .action = ZELKTCP_FAULT_DUPLICATE,
     .param_ms = 0,
     .frames = {version_reply, version_reply, id_reply}},
    {.name = "slice to host",
     .direction = ZELKTCP_TO_HOST,
     .action = ZELKTCP_FAULT_SLICE,
     .param_ms = 5,
     .frames = {version_reply, id_reply}},
    {.name = "close to host",
     .direction = ZELKTCP_TO_HOST,
     .action = ZELKTCP_FAULT_CLOSE,
     .param_ms = 0,
     .frames = {"closed"}},
    {.name = "reset to host",
     .direction = ZELKTCP_TO_HOST,
     .action = ZELKTCP_FAULT_RESET,
     .param_ms = 0,
     .frames = {"closed"}},
    {.name = "drop to reader",
     .direction = ZELKTCP_TO_READER,
     .action = ZELKTCP_FAULT_DROP,
     .param_ms = 0,
     .frames = {id_reply}},
    {.name = "delay to reader",
     .direction = ZELKTCP_TO_READER,
     .action = ZELKTCP_FAULT_DELAY,
     .param_ms = 100,
     .frames = {version_reply, id_reply}},
    // The inverted last byte makes the TLV claim 255 bytes: cut by the end of the block, it is ignored.
    {.name = "corrupt to reader",
     .direction = ZELKTCP_TO_READER,
     .action = ZELKTCP_FAULT_CORRUPT,
     .param_ms = 0,
     .frames = {id_reply}},
    {.name = "duplicate to reader",
     .direction = ZELKTCP_TO_READER,
     .action = ZELKTCP_FAULT_DUPLICATE,
     .param_ms = 0,
     .frames = {version_reply, version_reply, id_reply}},
    {.name = "close to reader",
     .direction = ZELKTCP_TO_READER,
     .action = ZELKTCP_FAULT_CLOSE,
     .param_ms = 0,
     .frames = {"closed"}},
    {.name = "reset to reader",
     .direction = ZELKTCP_TO_READER,
     .action = ZELKTCP_FAULT_RESET,
     .param_ms = 0,
     .frames = {"closed"}},
};

// Indexed by the ZELKTCP_FAULT_ value, so the order must follow those constants; actions start at
// 1, which leaves entry 0 empty. A name out of place would make the test wait for a console line
// that never comes.
const char *const action_names[] = {"", "drop", "delay", "corrupt", "duplicate", "slice", "close", "reset"};

class fault_test : public raw_host_test {
  protected:
    // The scheduler step is set and reader 0 enabled before the start, so that the readers run
    // with both from their first pass.
    void SetUp() override {
        raw_host_test::SetUp();
        timing.scheduler_step_ms = 1;
        ASSERT_NE(enable_on_free_port(0), 0);
        ASSERT_TRUE(start_on_free_ports());
    }

    // Connects a host and opens the plain session; the HELO is checked.
    void open_session(test_host &host) {
        // These assertions return from this helper alone, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop as well. The HELO must be read here, or it would be
        // taken for the first reply.
        ASSERT_TRUE(host.connect_to(port_of(0)));
        ASSERT_EQ(hex_of(host.receive_frame()), "08C0000000000000");
        ASSERT_TRUE(host.send_bytes(helo_ok));
    }

    // Reads the counters afresh at each call. The check is an EXPECT because a fatal assertion
    // cannot be used in a function that returns a value.
    static ZelkTcp_ReaderCounters counters() {
        ZelkTcp_ReaderCounters read{};
        EXPECT_EQ(ZelkTcp_GetReaderCounters(0, &read), 1);
        return read;
    }
};

// Runs every row against the same reader over a new connection. Console, counters and fault list
// must therefore be back at their starting state before the next row, or one row's fault would be
// counted in another.
TEST_F(fault_test, each_action_in_each_direction_acts_once_and_says_so) {
    for (const fault_case &c : fault_cases) {
        SCOPED_TRACE(c.name);
        clear_console();
        ASSERT_EQ(ZelkTcp_ResetReaderCounters(0), 1);
        test_host host;
        ASSERT_NO_FATAL_FAILURE(open_session(host));
        // A permille of 1000 leaves nothing to chance, and count 1 lets the second read or its
        // reply pass untouched. Block kind 0x00 selects I-Blocks in both directions, although
        // those for the host carry type 80 on the wire. The fault is added after the handshake, so
        // it cannot meet the HELO or the HELO-OK.
        const ZelkTcp_Fault fault = {.direction = c.direction,
                                     .action = c.action,
                                     .permille = 1000,
                                     .count = 1,
                                     .param_ms = c.param_ms,
                                     .block_kind = 0x00};
        ASSERT_EQ(ZelkTcp_AddReaderFault(0, &fault), 1);
        ASSERT_TRUE(host.send_bytes(version_read));
        // A connection that a fault closes or resets at the first read may refuse the second already.
        const bool closes = c.frames.front() == "closed";
        if (!host.send_bytes(id_read)) {
            ASSERT_TRUE(closes) << "the second read could not be sent";
        }
        if (closes) {
            EXPECT_TRUE(host.wait_closed());
        } else {
            // For "duplicate to host" this expects the version reply twice and then the ID reply;
            // for "drop to host", the ID reply at once.
            for (const std::string &frame : c.frames)
                EXPECT_EQ(hex_of(host.receive_frame()), frame);
            // The echo comes only when nothing else is queued: no frame was left behind or added.
            ASSERT_TRUE(host.send_bytes(keep_alive));
            EXPECT_EQ(hex_of(host.receive_frame()), echo);
        }
        // The direction is written as in the frame traces: a dropped reply gives "RDR00:Fault drop
        // H>R", a dropped read "RDR00:Fault drop R<H".
        const std::string line = std::string("RDR00:Fault ") + action_names[c.action] +
                                 (c.direction == ZELKTCP_TO_HOST ? " H>R\n" : " R<H\n");
        EXPECT_TRUE(wait_console(line)) << console_text();
        // The searched prefix names no action, so a second fault line of another kind would be
        // counted too.
        EXPECT_EQ(count_of(console_text(), "RDR00:Fault "), 1u) << "the fault did not end after one frame";
        EXPECT_EQ(counters().faults_applied, 1u);
        host.close_link();
        // The old connection must be over before the next row clears the console and connects;
        // otherwise its closing line could appear in that row's text and satisfy this wait too
        // early.
        ASSERT_TRUE(wait_console("RDR00:End of connection"));
        ASSERT_EQ(ZelkTcp_ClearReaderFaults(0), 1);
    }
}

struct refused_fault_case {
    const char *name;
    ZelkTcp_Fault fault;
};

// Each row breaks one rule and keeps the other values acceptable, so a refusal can be put down to
// the value that its name gives. "slice to reader" is a forbidden pair: action 5 is accepted
// towards the host, which is why the table of actions has no such row.
const refused_fault_case refused_faults[] = {
    {"no direction",
     {.direction = 0, .action = 1, .permille = 1000, .count = 0, .param_ms = 0, .block_kind = -1}},
    {"no action",
     {.direction = 1, .action = 8, .permille = 1000, .count = 0, .param_ms = 0, .block_kind = -1}},
    {"slice to reader",
     {.direction = 2, .action = 5, .permille = 1000, .count = 0, .param_ms = 0, .block_kind = -1}},
    {"permille 0", {.direction = 1, .action = 1, .permille = 0, .count = 0, .param_ms = 0, .block_kind = -1}},
    {"permille 1001",
     {.direction = 1, .action = 1, .permille = 1001, .count = 0, .param_ms = 0, .block_kind = -1}},
    {"negative count",
     {.direction = 1, .action = 1, .permille = 1000, .count = -1, .param_ms = 0, .block_kind = -1}},
    {"delay 0", {.direction = 1, .action = 2, .permille = 1000, .count = 0, .param_ms = 0, .block_kind = -1}},
    {"delay 60001",
     {.direction = 1, .action = 2, .permille = 1000, .count = 0, .param_ms = 60001, .block_kind = -1}},
    {"slice gap 1001",
     {.direction = 1, .action = 5, .permille = 1000, .count = 0, .param_ms = 1001, .block_kind = -1}},
    {"kind 0x05",
     {.direction = 1, .action = 1, .permille = 1000, .count = 0, .param_ms = 0, .block_kind = 0x05}},
    {"kind 0x80",
     {.direction = 1, .action = 1, .permille = 1000, .count = 0, .param_ms = 0, .block_kind = 0x80}},
};

// The refusals come first on purpose: had one of them been stored, fewer than eight places would
// be left and an addition in the loop below would fail.
TEST_F(fault_test, values_out_of_range_and_a_ninth_fault_are_refused) {
    for (const refused_fault_case &c : refused_faults) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ZelkTcp_AddReaderFault(0, &c.fault), 0);
    }
    EXPECT_EQ(ZelkTcp_AddReaderFault(0, nullptr), 0);
    // Identical faults may be added repeatedly, each taking a place of its own. No host connects
    // in this test, so they meet no frame.
    const ZelkTcp_Fault drop = {
        .direction = 1, .action = 1, .permille = 1, .count = 0, .param_ms = 0, .block_kind = -1};
    EXPECT_EQ(ZelkTcp_AddReaderFault(64, &drop), 0);
    for (int added = 0; added < 8; ++added)
        EXPECT_EQ(ZelkTcp_AddReaderFault(0, &drop), 1);
    EXPECT_EQ(ZelkTcp_AddReaderFault(0, &drop), 0) << "a ninth fault";
    // Clearing all readers must empty reader 0's full list, which the next addition shows by
    // finding room again. Reader number 64 is refused for clearing just as for adding.
    EXPECT_EQ(ZelkTcp_ClearReaderFaults(ZELKTCP_ALL_READERS), 1);
    EXPECT_EQ(ZelkTcp_AddReaderFault(0, &drop), 1) << "cleared";
    EXPECT_EQ(ZelkTcp_ClearReaderFaults(64), 0);
}

// Which keep-alive echoes a fault that drops half the frames acted on ('x'), read from the console: the
// fault's line follows the frame's own H>R line.
std::string dropped_pattern(const std::string &text) {
    // Cuts the text into pieces that each begin at an echo's line and run to the next one, or to
    // the end for the last. An echo, its fault line and a second echo without one give "x.". Text
    // before the first echo is ignored, and no echo at all gives an empty pattern.
    std::string pattern;
    const std::string sent = "RDR00:H>R 0280\n";
    for (size_t at = text.find(sent); at != std::string::npos;) {
        const size_t next = text.find(sent, at + 1);
        const std::string lines = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
        pattern += lines.find("RDR00:Fault drop H>R\n") != std::string::npos ? 'x' : '.';
        at = next;
    }
    return pattern;
}

TEST_F(fault_test, the_same_seed_and_traffic_act_on_the_same_frames) {
    constexpr size_t echoes = 24;
    std::vector<std::string> patterns;
    for (const unsigned seed : {7u, 7u, 8u}) {
        SCOPED_TRACE(seed);
        // Setting the seed again before each run restarts the draws, so the second run with 7 must
        // repeat the first one even though draws were made in between.
        ASSERT_EQ(ZelkTcp_SetFaultSeed(seed), 1);
        const ZelkTcp_Fault half = {.direction = ZELKTCP_TO_HOST,
                                    .action = ZELKTCP_FAULT_DROP,
                                    .permille = 500,
                                    .count = 0,
                                    .param_ms = 0,
                                    .block_kind = -1};
        test_host host;
        ASSERT_NO_FATAL_FAILURE(open_session(host));
        // Added once the session is open: with block kind -1 the fault is not limited to I-Blocks
        // and could otherwise drop the HELO.
        ASSERT_EQ(ZelkTcp_AddReaderFault(0, &half), 1);
        clear_console();
        // One keep-alive at a time, so that each run offers the same frames in the same order. The
        // wait is on the console and not on the host, because the H>R line is written for a
        // dropped echo too, while the host would wait for it in vain.
        for (size_t sent = 1; sent <= echoes; ++sent) {
            ASSERT_TRUE(host.send_bytes(keep_alive));
            ASSERT_TRUE(wait_console_count("RDR00:H>R 0280\n", sent));
        }
        patterns.push_back(dropped_pattern(console_text()));
        ASSERT_EQ(ZelkTcp_ClearReaderFaults(0), 1);
        host.close_link();
        ASSERT_TRUE(wait_console("RDR00:End of connection"));
    }
    EXPECT_EQ(patterns[0].size(), echoes);
    EXPECT_EQ(patterns[0], patterns[1]) << "the same seed";
    EXPECT_NE(patterns[0], patterns[2]) << "another seed";
    // Both marks must occur: if the fault dropped every echo or none, equal patterns for equal
    // seeds would prove nothing.
    EXPECT_NE(patterns[0].find('x'), std::string::npos);
    EXPECT_NE(patterns[0].find('.'), std::string::npos);
}

// Being busy does not close the port: the connection succeeds and is then ended by the reader, so
// the host sees a close and not a failed connect.
TEST_F(fault_test, a_busy_reader_accepts_and_closes_connections_until_it_is_free_again) {
    ASSERT_EQ(ZelkTcp_SetReaderBusy(0, 1), 1);
    test_host refused;
    ASSERT_TRUE(refused.connect_to(port_of(0)));
    EXPECT_TRUE(refused.wait_closed());
    EXPECT_TRUE(wait_console("RDR00:Busy, closing connection"));
    // A connection turned away counts as refused and not as a connection, so the later session is
    // the first one in that counter.
    EXPECT_EQ(counters().connections_refused, 1u);
    EXPECT_EQ(counters().connections, 0u);
    EXPECT_EQ(ZelkTcp_SetReaderBusy(0, 2), 0);
    ASSERT_EQ(ZelkTcp_SetReaderBusy(0, 0), 1);
    test_host served;
    ASSERT_NO_FATAL_FAILURE(open_session(served));
    EXPECT_EQ(counters().connections, 1u);
}

} // namespace
