/*
 * Sets up the library afresh for each test, records its connection callbacks and reads its console
 * output in step with the test. The callbacks run through record, which prints a mark and then
 * adds an entry to a process-wide list that the waits watch. To know that all earlier output has
 * reached the capture, the fixture prints a numbered sync line and waits for it. Positions are
 * kept in the raw text, sync lines included, and these lines are taken out only when the text is
 * handed to a test.
 */
#include "support/spine_fixture.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "core/reader_table.h"
#include "platform/timing.h"
#include "support/free_port.h"
#include "trace/console.h"

namespace {

std::mutex events_mutex;
std::condition_variable events_grew;
std::vector<std::string> events;

void record(const char *what, int reader) {
    // The mark is printed and flushed before the entry is added, so a test woken by
    // wait_connection_events knows that the mark is already on its way to the capture.
    std::printf("CB%02d:on_%s\n", reader, what);
    std::fflush(stdout);
    char entry[32];
    std::snprintf(entry, sizeof entry, "%s %02d", what, reader);
    std::lock_guard<std::mutex> guard(events_mutex);
    events.emplace_back(entry);
    events_grew.notify_all();
}

// Start of the sync lines that the fixture writes among the library's output.
constexpr char sync_prefix[] = "\x01sync ";

// The text with every sync line taken out; a sync line written into the middle of another thread's
// line leaves that line whole.
std::string without_syncs(std::string text) {
    // The line feed goes with the sync line: "RDR00:Se", a sync line and then "nding" become
    // "RDR00:Sending" again. The search resumes at the same position, as the next sync line may
    // have moved up to it.
    for (size_t at = text.find(sync_prefix); at != std::string::npos; at = text.find(sync_prefix, at)) {
        const size_t end = text.find('\n', at);
        text.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
    }
    return text;
}

} // namespace

void record_connect(int reader) {
    record("connect", reader);
}

void record_disconnect(int reader) {
    record("disconnect", reader);
}

std::vector<std::string> connection_events() {
    std::lock_guard<std::mutex> guard(events_mutex);
    return events;
}

bool wait_connection_events(size_t count, milliseconds timeout) {
    std::unique_lock<std::mutex> lock(events_mutex);
    return events_grew.wait_for(lock, timeout, [count] { return events.size() >= count; });
}

void spine_test::SetUp() {
    console_ = std::make_unique<console_capture>();
    {
        std::lock_guard<std::mutex> guard(events_mutex);
        events.clear();
    }
    ASSERT_EQ(ZelkTcp_InitReaderLibrary(), 1);
    ASSERT_EQ(ZelkTcp_SetReaderCallbacks(record_connect, record_disconnect, nullptr, nullptr), 1);
}

void spine_test::TearDown() {
    // The threads are joined before the settings they read are put back.
    ZelkTcp_ShutdownReaderLibrary();
    timing = firmware_timing;
    trace_flags = 0xFFFF;
    const unsigned char operator_default[16] = ZELKTCP_DEFAULT_OPERATOR_KEY;
    const unsigned char admin_default[16] = ZELKTCP_DEFAULT_ADMIN_KEY;
    ZelkTcp_SetSecuritySettings(operator_default, admin_default, 0);
    // Goes last, so that what the library prints while shutting down is still captured.
    console_.reset();
}

std::string spine_test::captured_until_sync() {
    char sync[32];
    // The growing number makes each sync line unique, so the wait cannot be met by an older one;
    // the line feed keeps 1 from matching the start of 12.
    std::snprintf(sync, sizeof sync, "%s%u\n", sync_prefix, ++syncs_);
    std::fputs(sync, stdout);
    std::fflush(stdout);
    if (!console_->wait_for(sync, test_deadline)) ADD_FAILURE() << "standard output stalled";
    std::string text = console_->text();
    const size_t at = text.find(sync);
    if (at != std::string::npos) text.resize(at);
    return text;
}

std::string spine_test::console_text() {
    const std::string raw = captured_until_sync();
    // The limit keeps substr from throwing should the start lie beyond the text.
    return without_syncs(raw.substr(std::min(console_start_, raw.size())));
}

void spine_test::clear_console() {
    // The start lies just before the sync line of this very call, which console_text later
    // removes.
    console_start_ = captured_until_sync().size();
}

uint16_t spine_test::enable_on_free_port(uint8_t reader) {
    // A port another reader already has is refused; the kernel then picks again.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const uint16_t port = free_tcp_port();
        if (ZelkTcp_EnableReader(reader, port) == 1) return port;
    }
    return 0;
}

bool spine_test::start_on_free_ports() {
    constexpr int attempts = 5;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (ZelkTcp_ReadersStart() == 1) return true;
        // The failed start does not tell which port was taken, so each enabled reader gets a new
        // one; port 0 marks the disabled readers, which stay as they are.
        for (uint8_t reader = 0; reader < ZELKTCP_MAX_READERS; ++reader) {
            if (port_of(reader) != 0 && enable_on_free_port(reader) == 0) return false;
        }
    }
    return false;
}

uint16_t spine_test::port_of(uint8_t reader) {
    ZelkTcp_ReaderStatus status{};
    return ZelkTcp_GetReaderStatus(reader, &status) == 1 ? status.port : 0;
}

bool spine_test::wait_console(const std::string &text, milliseconds timeout) {
    return console_->wait_for(text, timeout, console_start_);
}

bool spine_test::wait_console_count(const std::string &text, size_t count, milliseconds timeout) {
    // One deadline covers all the occurrences together, not each of them.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t from = console_start_;
    for (size_t found = 0; found < count; ++found) {
        const auto left =
            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !console_->wait_for(text, left, from)) return false;
        // The next search starts behind this match, so the same occurrence is not counted twice.
        // The find succeeds because wait_for has just seen the text.
        from = console_->text().find(text, from) + text.size();
    }
    return true;
}

std::vector<std::string> connection_lines(const std::string &text, uint8_t reader) {
    char tag[8];
    std::snprintf(tag, sizeof tag, "%02d:", reader);
    const std::string rdr = std::string("RDR") + tag;
    const std::string mark = std::string("CB") + tag;
    std::vector<std::string> lines;
    size_t position = 0;
    for (;;) {
        const size_t at_rdr = text.find(rdr, position);
        const size_t at_mark = text.find(mark, position);
        // npos is the largest size_t, so the minimum picks the tag that is present and is npos
        // only when both are missing.
        const size_t start = std::min(at_rdr, at_mark);
        if (start == std::string::npos) break;
        const size_t end = text.find('\n', start);
        // A last line without its line feed may still be growing and is left out.
        if (end == std::string::npos) break;
        std::string line = text.substr(start, end - start);
        position = end + 1;
        // The 4 is the length of "H>R ". For reader 3 this drops "RDR03:H>R ..." and a line that
        // is exactly "RDR03:Sending".
        if (line.compare(0, rdr.size() + 4, rdr + "H>R ") == 0 || line == rdr + "Sending") continue;
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string peer_line(uint8_t reader, const char *what, int socket, uint16_t client_port) {
    char line[96];
    std::snprintf(line, sizeof line, "RDR%02d:%s %d (client 127.0.0.1:%u)", reader, what, socket,
                  static_cast<unsigned>(client_port));
    return line;
}

int connection_socket(const std::string &text, uint8_t reader) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "RDR%02d:New connection ", reader);
    const size_t at = text.find(prefix);
    if (at == std::string::npos) return -1;
    // Stays -1 unless a number directly follows the prefix.
    int socket = -1;
    return std::sscanf(text.c_str() + at + std::char_traits<char>::length(prefix), "%d", &socket) == 1
               ? socket
               : -1;
}

size_t count_of(const std::string &text, const std::string &needle) {
    size_t count = 0;
    // Steps over the whole match, so overlapping ones count once: "aa" occurs once in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}
