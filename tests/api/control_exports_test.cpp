// The counters and the taps, seen through a host-library peer: each counter counts what happened at its
// reader, and the taps see every frame on the wire and every block in the clear, plain and secure.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/host_session.h"

namespace zh = zelktcp_host;

namespace {

// The expectation does not end the test, so a refused read still returns the zeroed struct beside
// the recorded failure.
ZelkTcp_ReaderCounters counters_of(unsigned char reader) {
    ZelkTcp_ReaderCounters read{};
    EXPECT_EQ(ZelkTcp_GetReaderCounters(reader, &read), 1);
    return read;
}

// Reader 1 suppresses every tag event (register 0x60, first byte bits 0-1).
void suppress_tags_on_reader_1() {
    // Passed to start_readers as a function because a register can be pushed only to a reader that
    // is already enabled, and only while the readers are not started.
    const unsigned char suppress[] = {0x01, 0x00};
    EXPECT_EQ(ZelkTcp_ReaderPushConfig(1, 0x60, suppress, sizeof suppress), 1);
}

// An idle limit short enough to wait for.
constexpr timing_settings short_idle = {1000, 60000, 10000, 1};

using counters_test = host_session_test;

// Reader 0 gets the plain, the refused and the silent connection, reader 1 the two secure ones.
// The counts on a reader are running totals, so connections on reader 0 goes from 1 to 3. Each
// comparison waits until the connections it counts have ended, because the numbers are exact.
TEST_F(counters_test, each_counter_counts_what_happened_at_its_reader) {
    start_readers(2, short_idle, suppress_tags_on_reader_1);
    zh::data_payload version;
    ASSERT_TRUE(zh::command_version(version));
    zh::tlv_item reply;
    {
        zh::connection plain;
        connect_plain(plain, 0);
        ASSERT_EQ(zh::request(plain, version, zh::tag_version, reply), zh::status::ok) << plain.error;
        // Tag 0x0D, length 2, register 0x61, value 0x01. The reader refuses it on this plain
        // connection without a reply, so the version request that follows is what shows that the
        // reader has got past it.
        const std::vector<uint8_t> write_register = {0x0D, 0x02, 0x61, 0x01}; // an administrator command
        ASSERT_EQ(zh::send_data(plain, write_register), zh::status::ok);
        ASSERT_EQ(zh::request(plain, version, zh::tag_version, reply), zh::status::ok) << plain.error;
        ASSERT_EQ(ZelkTcp_ReaderSendTag(0, "0102"), 1);
        zh::block tag;
        ASSERT_EQ(zh::receive_block(plain, tag), zh::status::ok) << plain.error;
        zh::close_connection(plain);
        ASSERT_TRUE(wait_event(callback_event::disconnect, 0));
    }
    ZelkTcp_ReaderCounters counted = counters_of(0);
    EXPECT_EQ(counted.connections, 1u);
    EXPECT_EQ(counted.frames_from_host, 4u) << "HELO-OK, read, write, read";
    // The first byte of a frame is its whole length, itself included. HELO-OK is 02 50, each
    // version request is 04 00 02 00, and the write is 2 bytes of head plus 4 of payload: 2 + 4 +
    // 6 + 4 = 16.
    EXPECT_EQ(counted.bytes_from_host, 2u + 4u + 6u + 4u);
    EXPECT_EQ(counted.frames_to_host, 4u) << "HELO, two replies, the tag";
    // HELO is 2 bytes of head and 6 of payload, a version reply 2 and 5, and the tag event also
    // takes 7 bytes: 29 in all.
    EXPECT_EQ(counted.bytes_to_host, 8u + 7u + 7u + 7u);
    // These are the two version reads. The refused write is counted in admin_refused instead, so
    // the two counters do not overlap.
    EXPECT_EQ(counted.commands, 2u);
    EXPECT_EQ(counted.admin_refused, 1u);
    EXPECT_EQ(counted.tags_sent, 1u);
    EXPECT_EQ(counted.frames_refused, 0u);

    {
        zh::connection refused;
        connect(refused, 0);
        const std::vector<uint8_t> reader_type = {0x02, 0x80}; // a type byte only the reader sends
        ASSERT_EQ(zh::send_raw(refused, reader_type), zh::status::ok);
        EXPECT_EQ(zh::wait_closed(refused, zh::default_timeout, zh::close_wait::nudge), zh::status::ok);
    }
    {
        // Sends nothing once connected, so the idle limit ends it. That adds to idle_timeouts and
        // leaves frames_refused at the 1 from the block before.
        zh::connection silent;
        connect(silent, 0);
        EXPECT_EQ(zh::wait_closed(silent), zh::status::ok) << "the idle limit did not end it";
    }
    // One such line ends each of the three connections to reader 0. Reading the counters before
    // the third could miss the idle timeout.
    ASSERT_TRUE(wait_console_count("RDR00:End of connection", 3));
    counted = counters_of(0);
    EXPECT_EQ(counted.connections, 3u);
    EXPECT_EQ(counted.frames_refused, 1u);
    EXPECT_EQ(counted.idle_timeouts, 1u);

    {
        zh::connection secure;
        connect_secure(secure, zh::key_number_operator, zh::default_operator_key, 1);
        // The export answers 1 although register 0x60 keeps the event from the host. The
        // suppression shows up in tags_dropped, while tags_sent stays 0.
        ASSERT_EQ(ZelkTcp_ReaderSendTag(1, "0102"), 1);
        ASSERT_EQ(zh::request(secure, version, zh::tag_version, reply), zh::status::ok) << secure.error;
    }
    {
        zh::connection wrong;
        connect(wrong, 1);
        const zh::aes_key wrong_key = {};
        // A failed authentication is counted twice, in auth_failed and in frames_refused.
        EXPECT_NE(zh::authenticate(wrong, zh::key_number_operator, wrong_key), zh::status::ok);
    }
    ASSERT_TRUE(wait_console_count("RDR01:End of connection", 2));
    counted = counters_of(1);
    EXPECT_EQ(counted.auth_ok, 1u);
    EXPECT_EQ(counted.auth_failed, 1u);
    EXPECT_EQ(counted.frames_refused, 1u) << "the failed authentication";
    EXPECT_EQ(counted.tags_dropped, 1u) << "suppressed by register 0x60";
    EXPECT_EQ(counted.tags_sent, 0u);

    // Counters survive a stop and a start, and a reset zeroes them.
    ASSERT_EQ(ZelkTcp_ReadersStop(), 1);
    ASSERT_EQ(ZelkTcp_ReadersStart(), 1);
    EXPECT_EQ(counters_of(1).auth_ok, 1u);
    // One call must reach both readers, so a counter that was nonzero is checked on each:
    // connections was 3 on reader 0, auth_ok was 1 on reader 1.
    ASSERT_EQ(ZelkTcp_ResetReaderCounters(ZELKTCP_ALL_READERS), 1);
    EXPECT_EQ(counters_of(0).connections, 0u);
    EXPECT_EQ(counters_of(1).auth_ok, 0u);
    ZelkTcp_ReaderCounters unused{};
    EXPECT_EQ(ZelkTcp_GetReaderCounters(64, &unused), 0);
    EXPECT_EQ(ZelkTcp_GetReaderCounters(0, nullptr), 0);
    EXPECT_EQ(ZelkTcp_ResetReaderCounters(64), 0);
}

// What the taps saw, one "to_host" or "to_reader" line each: "frame HEX" or "block TYPE HEX".
std::mutex tapped_mutex;
// Filled by the tap callbacks and read by the test. Every access holds tapped_mutex, since the
// callbacks may run while the test is reading.
std::vector<std::string> tapped;

// Two upper-case digits a byte with no separator, so the bytes 02 50 give "0250". A length of 0
// gives an empty string. The pair buffer holds two digits and the terminating null.
std::string hex_text_of(const unsigned char *bytes, int length) {
    std::string text;
    char pair[3];
    for (int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
        text += pair;
    }
    return text;
}

const char *direction_name(int direction) {
    return direction == ZELKTCP_TO_HOST ? "to_host" : "to_reader";
}

// The bytes are turned into text before the callback returns, so no pointer into the caller's
// buffer is kept.
void tap_frame(int, int direction, const unsigned char *frame, int length) {
    std::lock_guard<std::mutex> guard(tapped_mutex);
    tapped.push_back(std::string(direction_name(direction)) + " frame " + hex_text_of(frame, length));
}

// The type stands apart from the payload, and a block without payload leaves a line ending in a
// space. The head fits its 32 bytes even with an eight-digit type: 16 + 8 + 1 characters and the
// null make 26.
void tap_block(int, int direction, int type, const unsigned char *payload, int length) {
    char head[32];
    std::snprintf(head, sizeof head, "%s block %02X ", direction_name(direction),
                  static_cast<unsigned>(type));
    std::lock_guard<std::mutex> guard(tapped_mutex);
    tapped.push_back(head + hex_text_of(payload, length));
}

// Returns a copy, so the test can search the lines without holding the mutex and blocking the
// taps.
std::vector<std::string> tapped_so_far() {
    std::lock_guard<std::mutex> guard(tapped_mutex);
    return tapped;
}

// Compares whole lines, so an expected line must have the trailing space of an empty payload, as
// in "to_reader block 50 ".
bool contains(const std::vector<std::string> &lines, const std::string &line) {
    for (const std::string &seen : lines) {
        if (seen == line) return true;
    }
    return false;
}

using taps_test = host_session_test;

TEST_F(taps_test, the_taps_see_frames_on_the_wire_and_blocks_in_the_clear) {
    start_readers(1);
    ASSERT_EQ(ZelkTcp_SetTapCallbacks(tap_frame, tap_block), 1);
    zh::data_payload version;
    ASSERT_TRUE(zh::command_version(version));
    zh::tlv_item reply;
    {
        zh::connection plain;
        connect_plain(plain);
        ASSERT_EQ(zh::request(plain, version, zh::tag_version, reply), zh::status::ok) << plain.error;
    }
    const std::vector<std::string> plain_taps = tapped_so_far();
    for (const char *line :
         {"to_host frame 08C0000000000001", "to_host block C0 000000000001", "to_reader frame 0250",
          "to_reader block 50 ", "to_reader frame 04000200", "to_reader block 00 0200",
          "to_host block 80 0203010000", "to_host frame 07800203010000"}) {
        EXPECT_TRUE(contains(plain_taps, line)) << line;
    }
    {
        std::lock_guard<std::mutex> guard(tapped_mutex);
        tapped.clear();
    }
    {
        zh::connection secure;
        connect_secure(secure, zh::key_number_operator, zh::default_operator_key);
        ASSERT_EQ(zh::request(secure, version, zh::tag_version, reply), zh::status::ok) << secure.error;
    }
    const std::vector<std::string> secure_taps = tapped_so_far();
    EXPECT_TRUE(contains(secure_taps, "to_reader block 20 0200")) << "the request decrypted, without its MAC";
    EXPECT_TRUE(contains(secure_taps, "to_host block A0 0203010000"))
        << "the reply as the Is-Block it leaves as, its payload before it is secured";
    size_t secured_frames = 0;
    for (const std::string &line : secure_taps)
        secured_frames += line.rfind("to_host frame 12A0", 0) == 0 ? 1 : 0;
    EXPECT_GE(secured_frames, 1u) << "the reply left as an Is-Block of 18 bytes";
    ASSERT_EQ(ZelkTcp_SetTapCallbacks(nullptr, nullptr), 1);
}

} // namespace

namespace {

// The lines routed to the console callback.
std::mutex routed_mutex;
std::vector<std::string> routed;

// The string is built from pointer and length, so it does not depend on a terminating null.
void route_line(const char *line, int length) {
    std::lock_guard<std::mutex> guard(routed_mutex);
    routed.emplace_back(line, static_cast<size_t>(length));
}

std::vector<std::string> routed_so_far() {
    std::lock_guard<std::mutex> guard(routed_mutex);
    return routed;
}

bool contains_part(const std::vector<std::string> &lines, const std::string &part) {
    for (const std::string &line : lines) {
        if (line.find(part) != std::string::npos) return true;
    }
    return false;
}

// Parts of the lines that show bytes received or sent, or secrets: frames, TLV values, nonces, MACs.
const char *const byte_lines[] = {"R<H ", "H>R ", "IP>", "IP<", "   ", " V=", "Ek(", "Dk(", "MAC"};

using console_route_test = host_session_test;

TEST_F(console_route_test, lines_go_to_the_callback_whole_and_detail_leaves_out_bytes_or_everything) {
    start_readers(1);
    // 1000 per mille makes the drop certain. The block kind is given as 0x20, although the same
    // block travels to the host with type byte 0xA0.
    const ZelkTcp_Fault drop_tag = {.direction = ZELKTCP_TO_HOST,
                                    .action = ZELKTCP_FAULT_DROP,
                                    .permille = 1000,
                                    .count = 1,
                                    .param_ms = 0,
                                    .block_kind = 0x20}; // the Is-Block of the tag event
    zh::data_payload version;
    ASSERT_TRUE(zh::command_version(version));
    // Detail 2 shows the bytes, 1 keeps the lines but not the bytes, 0 gives no lines. The readers
    // stay started throughout, so each pass must clear what the last one left in lines, events,
    // counters and console.
    for (const int detail : {2, 1, 0}) {
        SCOPED_TRACE(detail);
        {
            std::lock_guard<std::mutex> guard(routed_mutex);
            routed.clear();
        }
        // The readers were started before the route was set, so their lines may already be on
        // standard output. They would fail the check for "RDR00:" further down.
        clear_console();
        ASSERT_EQ(ZelkTcp_SetConsoleCallback(route_line), 1);
        ASSERT_EQ(ZelkTcp_SetTraceDetail(detail), 1);
        {
            zh::connection secure;
            connect_secure(secure, zh::key_number_operator, zh::default_operator_key);
            zh::tlv_item reply;
            ASSERT_EQ(zh::request(secure, version, zh::tag_version, reply), zh::status::ok) << secure.error;
            const std::vector<uint8_t> refused_admin = {0x0C, 0x00};
            ASSERT_EQ(zh::send_data(secure, refused_admin), zh::status::ok);
            ASSERT_EQ(zh::request(secure, version, zh::tag_version, reply), zh::status::ok) << secure.error;
            // Added only after both replies have arrived. They travel as Is-Blocks too, so an
            // earlier fault would drop a reply instead of the tag event.
            ASSERT_EQ(ZelkTcp_AddReaderFault(0, &drop_tag), 1);
            ASSERT_EQ(ZelkTcp_ReaderSendTag(0, "0102"), 1);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // A dropped event gives the host nothing to receive, so the counter is polled instead,
            // for at most 5 seconds.
            while (counters_of(0).faults_applied == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_EQ(counters_of(0).faults_applied, 1u) << "the tag event was not dropped";
            // The next pass again waits for the count to leave 0 and then expects exactly 1. A
            // count left over would end its wait at once.
            ASSERT_EQ(ZelkTcp_ResetReaderCounters(0), 1);
        }
        ASSERT_TRUE(wait_event(callback_event::disconnect, 0));
        // The connection's last line comes after on_disconnect has returned; the route stays set until then
        // (at detail 0 it is dropped whenever it comes).
        if (detail != 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!contains_part(routed_so_far(), "RDR00:End of connection") &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // A disconnect event left here would satisfy the next pass's wait_event before its own
        // connection has ended.
        clear_events();
        const std::vector<std::string> lines = routed_so_far();
        EXPECT_EQ(console_text().find("RDR00:"), std::string::npos)
            << "a routed line reached standard output";
        for (const std::string &line : lines)
            EXPECT_EQ(line.back(), '\n') << "not a whole line: " << line;
        std::string all;
        for (const std::string &line : lines)
            all += line;
        if (detail == 0) {
            EXPECT_TRUE(lines.empty()) << all;
            continue;
        }
        for (const char *kept : {"RDR00:New connection", "HELO-OK -> connected", "# T=0C !admin", "Tag: 0102",
                                 "RDR00:Fault drop H>R", "RDR00:End of connection"}) {
            EXPECT_NE(all.find(kept), std::string::npos) << kept << "\n" << all;
        }
        for (const char *bytes : byte_lines) {
            const bool shown = all.find(bytes) != std::string::npos;
            // At detail 2 each part must appear except "Dk(" and "MAC", which may be absent. At
            // detail 1 all nine are forbidden, those two included.
            if (detail == 2 && std::string(bytes) != "Dk(" && std::string(bytes) != "MAC") {
                EXPECT_TRUE(shown) << bytes;
            }
            if (detail == 1) {
                EXPECT_FALSE(shown) << bytes << "\n" << all;
            }
        }
    }
    // Console and detail are settings of the whole library, so standard output and detail 2 are
    // put back. The two refused calls then mark the ends of the accepted range, 0 to 2.
    ASSERT_EQ(ZelkTcp_SetConsoleCallback(nullptr), 1);
    ASSERT_EQ(ZelkTcp_SetTraceDetail(2), 1);
    EXPECT_EQ(ZelkTcp_SetTraceDetail(3), 0);
    EXPECT_EQ(ZelkTcp_SetTraceDetail(-1), 0);
}

} // namespace

namespace {

// The lines routed to the reader console callback, with their reader.
struct reader_line {
    int reader;
    std::string text;
};
std::mutex reader_routed_mutex;
std::vector<reader_line> reader_routed;

void route_reader_line(int reader, const char *line, int length) {
    std::lock_guard<std::mutex> guard(reader_routed_mutex);
    reader_routed.push_back({reader, std::string(line, static_cast<size_t>(length))});
}

std::vector<reader_line> reader_routed_so_far() {
    std::lock_guard<std::mutex> guard(reader_routed_mutex);
    return reader_routed;
}

// Waits until the plain or the reader console callback has had a line containing `part`.
bool wait_routed(bool plain, const std::string &part) {
    const auto deadline = std::chrono::steady_clock::now() + test_deadline;
    for (;;) {
        std::vector<std::string> lines = routed_so_far();
        if (!plain) {
            lines.clear();
            for (const reader_line &line : reader_routed_so_far())
                lines.push_back(line.text);
        }
        if (contains_part(lines, part)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The readers whose lines contained `part`.
std::set<int> readers_of(const std::vector<reader_line> &lines, const std::string &part) {
    std::set<int> readers;
    for (const reader_line &line : lines) {
        if (line.text.find(part) != std::string::npos) readers.insert(line.reader);
    }
    return readers;
}

using console_reader_route_test = host_session_test;

// Reader 0's host keeps its plain session alive; reader 1's host authenticates, reads the version and is
// shown a tag. The trace lines name no reader, but each comes with the reader whose work wrote it.
TEST_F(console_reader_route_test, each_line_comes_with_the_reader_whose_work_wrote_it) {
    start_readers(2);
    ASSERT_EQ(ZelkTcp_SetConsoleReaderCallback(route_reader_line), 1);
    zh::data_payload version;
    ASSERT_TRUE(zh::command_version(version));
    zh::tlv_item reply;
    {
        zh::connection plain;
        connect_plain(plain, 0);
        ASSERT_EQ(zh::send_keep_alive(plain), zh::status::ok) << plain.error;
        zh::block echo;
        ASSERT_EQ(zh::receive_block(plain, echo), zh::status::ok) << plain.error;
        zh::connection secure;
        connect_secure(secure, zh::key_number_operator, zh::default_operator_key, 1);
        ASSERT_EQ(zh::request(secure, version, zh::tag_version, reply), zh::status::ok) << secure.error;
        ASSERT_EQ(ZelkTcp_ReaderSendTag(1, "0102"), 1);
        zh::block tag;
        ASSERT_EQ(zh::receive_block(secure, tag), zh::status::ok) << secure.error;
    }
    ASSERT_TRUE(wait_event(callback_event::disconnect, 0));
    ASSERT_TRUE(wait_event(callback_event::disconnect, 1));
    const std::vector<reader_line> lines = reader_routed_so_far();
    std::string all;
    for (const reader_line &line : lines) {
        all += std::to_string(line.reader) + " " + line.text;
        EXPECT_TRUE(line.reader == 0 || line.reader == 1) << line.reader << " " << line.text;
        char label[8];
        std::snprintf(label, sizeof label, "RDR%02d:", line.reader);
        if (line.text.rfind("RDR", 0) == 0) {
            EXPECT_EQ(line.text.rfind(label, 0), 0u) << line.text;
        }
    }
    EXPECT_EQ(readers_of(lines, "HELO-OK -> connected"), (std::set<int>{0, 1})) << all;
    EXPECT_EQ(readers_of(lines, "IP:Ack"), (std::set<int>{0, 1})) << all;
    EXPECT_EQ(readers_of(lines, "Kipa  empty"), std::set<int>{0}) << all;
    EXPECT_EQ(readers_of(lines, "# T=02"), std::set<int>{1}) << all;
    EXPECT_EQ(readers_of(lines, "Tag: 0102"), std::set<int>{1}) << "written on this thread\n" << all;
    EXPECT_EQ(readers_of(lines, "RDR01:Sending Tag"), std::set<int>{1}) << all;
    EXPECT_EQ(console_text().find("RDR0"), std::string::npos) << "a routed line reached standard output";
}

// One console callback at a time: each registration replaces the other, null from either ends routing.
TEST_F(console_reader_route_test, each_registration_replaces_the_other) {
    start_readers(1);
    const auto clear_both = [] {
        std::lock_guard<std::mutex> guard(routed_mutex);
        std::lock_guard<std::mutex> reader_guard(reader_routed_mutex);
        routed.clear();
        reader_routed.clear();
    };
    // A host that connects and closes: its lines end with the end of its connection.
    const auto connection_lines = [this] {
        clear_events();
        zh::connection host;
        connect(host, 0);
        zh::close_connection(host);
        ASSERT_TRUE(wait_event(callback_event::disconnect, 0));
    };
    const struct {
        const char *name;
        void (*set)();
        bool plain, with_reader, to_output;
    } cases[] = {
        {"plain after reader",
         [] {
             ZelkTcp_SetConsoleReaderCallback(route_reader_line);
             ZelkTcp_SetConsoleCallback(route_line);
         },
         true, false, false},
        {"reader after plain",
         [] {
             ZelkTcp_SetConsoleCallback(route_line);
             ZelkTcp_SetConsoleReaderCallback(route_reader_line);
         },
         false, true, false},
        {"plain null after reader",
         [] {
             ZelkTcp_SetConsoleReaderCallback(route_reader_line);
             ZelkTcp_SetConsoleCallback(nullptr);
         },
         false, false, true},
        {"reader null after plain",
         [] {
             ZelkTcp_SetConsoleCallback(route_line);
             ZelkTcp_SetConsoleReaderCallback(nullptr);
         },
         false, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.set();
        clear_both();
        clear_console();
        ASSERT_NO_FATAL_FAILURE(connection_lines());
        if (c.to_output) {
            ASSERT_TRUE(wait_console("RDR00:End of connection"));
        } else {
            ASSERT_TRUE(wait_routed(c.plain, "RDR00:End of connection"));
        }
        EXPECT_EQ(!routed_so_far().empty(), c.plain);
        EXPECT_EQ(!reader_routed_so_far().empty(), c.with_reader);
        EXPECT_EQ(console_text().find("RDR00:New connection") != std::string::npos, c.to_output);
    }
}

} // namespace
