/*
 * Runs the reader library inside a test and records what it reports. SetUp starts the console
 * capture and saves the library's global settings; TearDown shuts the library down and puts them
 * back. The record_ callbacks append to one list shared under events_mutex, which the event waits
 * and logs read, while the console helpers search the captured output from a movable start
 * position.
 */
#include "support/library_fixture.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "link/security_settings.h"
#include "platform/counter.h"
#include "support/free_port.h"
#include "trace/console.h"
#include "zelktcp/zelktcp_rdr_simul.h"

namespace {

// The recorder: the callbacks are plain functions, called from the library's threads.
std::mutex events_mutex;
std::condition_variable events_grew;
std::vector<callback_event> recorded;

void record(const callback_event &event) {
    std::lock_guard<std::mutex> guard(events_mutex);
    recorded.push_back(event);
    events_grew.notify_all();
}

void record_connection(callback_event::kind_type kind, int reader) {
    // Printed and flushed before the event is recorded, so once a wait sees the event its line is
    // already in the console output.
    std::printf("CB%02d:on_%s\n", reader, kind == callback_event::connect ? "connect" : "disconnect");
    std::fflush(stdout);
    record({.kind = kind, .reader = reader, .code = 0, .time = 0, .second = 0});
}

constexpr int start_attempts = 5;

} // namespace

void record_connect(int reader) {
    record_connection(callback_event::connect, reader);
}

void record_disconnect(int reader) {
    record_connection(callback_event::disconnect, reader);
}

void record_led(int reader, int code, int time, int second) {
    record({.kind = callback_event::led, .reader = reader, .code = code, .time = time, .second = second});
}

void record_buzzer(int reader, int duration) {
    // The duration is stored as code, so wait_event can match on it and buzzer_log prints it.
    record({.kind = callback_event::buzzer, .reader = reader, .code = duration, .time = 0, .second = 0});
}

void library_test::SetUp() {
    console_ = std::make_unique<console_capture>();
    // The list outlives each fixture object, so events of an earlier test in the same process must
    // be dropped.
    clear_events();
    saved_.timing = timing;
    saved_.counter_frequency = counter_frequency;
    saved_.trace_flags = trace_flags;
    saved_.callbacks = callbacks;
    std::memcpy(saved_.operator_key, operator_key, sizeof operator_key);
    std::memcpy(saved_.admin_key, admin_key, sizeof admin_key);
    saved_.security_policy = security_policy;
}

void library_test::TearDown() {
    ZelkTcp_ShutdownReaderLibrary();
    timing = saved_.timing;
    counter_frequency = saved_.counter_frequency;
    trace_flags = saved_.trace_flags;
    callbacks = saved_.callbacks;
    // EXPECT rather than ASSERT, so that a failure here still lets the console capture end below.
    EXPECT_EQ(ZelkTcp_SetSecuritySettings(saved_.operator_key, saved_.admin_key, saved_.security_policy), 1)
        << "the security settings were not put back";
    // Last, so that the capture also holds the shutdown's output and any failure message from the
    // lines above.
    console_.reset();
}

void library_test::init_library(recorded_callbacks which) {
    ASSERT_EQ(ZelkTcp_InitReaderLibrary(), 1);
    const bool all = which == recorded_callbacks::all;
    ASSERT_EQ(ZelkTcp_SetReaderCallbacks(record_connect, record_disconnect, all ? record_led : nullptr,
                                         all ? record_buzzer : nullptr),
              1);
}

uint16_t library_test::enable_on_free_port(uint8_t reader) {
    // A port another reader already has is refused; the kernel then picks again.
    for (int attempt = 0; attempt < 16; ++attempt) {
        // Ports come from 20000 upwards, which leaves 0 free to mean that every attempt was
        // refused.
        const uint16_t port = free_tcp_port();
        if (ZelkTcp_EnableReader(reader, port) == 1) return port;
    }
    return 0;
}

bool library_test::start_on_free_ports() {
    for (int attempt = 0; attempt < start_attempts; ++attempt) {
        if (ZelkTcp_ReadersStart() == 1) return true;
        // The probe lets go of a port before the reader binds it, so another process can take it
        // in between. After a failed start each reader that has a port gets a new one, and the
        // start is tried again.
        for (uint8_t reader = 0; reader < ZELKTCP_MAX_READERS; ++reader) {
            if (port_of(reader) != 0 && enable_on_free_port(reader) == 0) return false;
        }
    }
    return false;
}

uint16_t library_test::port_of(uint8_t reader) {
    ZelkTcp_ReaderStatus status{};
    return ZelkTcp_GetReaderStatus(reader, &status) == 1 ? status.port : 0;
}

void library_test::start_readers(int count, const timing_settings &timings, void (*configure)()) {
    timing = timings;
    ASSERT_NO_FATAL_FAILURE(init_library(recorded_callbacks::all));
    for (int reader = 0; reader < count; ++reader) {
        const auto index = static_cast<uint8_t>(reader);
        // The last byte is the index plus one: reader 0 gets 00 00 00 00 00 01, reader 2 ends in
        // 03.
        const unsigned char id[6] = {0, 0, 0, 0, 0, static_cast<unsigned char>(reader + 1)};
        ASSERT_NE(enable_on_free_port(index), 0);
        ASSERT_EQ(ZelkTcp_SetReaderId(index, id), 1);
    }
    // Runs once the readers have ports and ids but before they start, so its settings are in place
    // from the first connection.
    if (configure != nullptr) configure();
    ASSERT_TRUE(start_on_free_ports()) << "the readers could not be started on free ports";
}

std::vector<callback_event> library_test::events() {
    std::lock_guard<std::mutex> guard(events_mutex);
    return recorded;
}

void library_test::clear_events() {
    std::lock_guard<std::mutex> guard(events_mutex);
    recorded.clear();
}

bool library_test::wait_event(callback_event::kind_type kind, int reader, int code, milliseconds timeout) {
    std::unique_lock<std::mutex> lock(events_mutex);
    // Events recorded before the call count as well, so one that arrives early is not missed;
    // clear_events first when only a new one will do. A negative code matches any.
    return events_grew.wait_for(lock, timeout, [&] {
        return std::any_of(recorded.begin(), recorded.end(), [&](const callback_event &event) {
            return event.kind == kind && event.reader == reader && (code < 0 || event.code == code);
        });
    });
}

namespace {

bool is_connection(const callback_event &event) {
    return event.kind == callback_event::connect || event.kind == callback_event::disconnect;
}

} // namespace

std::vector<std::string> library_test::connection_events() {
    std::vector<std::string> lines;
    char line[32];
    for (const callback_event &event : events()) {
        if (!is_connection(event)) continue;
        std::snprintf(line, sizeof line, "%s %02d",
                      event.kind == callback_event::connect ? "connect" : "disconnect", event.reader);
        lines.emplace_back(line);
    }
    return lines;
}

bool library_test::wait_connection_events(size_t count, milliseconds timeout) {
    std::unique_lock<std::mutex> lock(events_mutex);
    return events_grew.wait_for(lock, timeout, [count] {
        // Counts connects and disconnects together since the last clear, and more than count also
        // satisfies the wait.
        return static_cast<size_t>(std::count_if(recorded.begin(), recorded.end(), is_connection)) >= count;
    });
}

std::string library_test::led_log(int reader) {
    std::string log;
    char call[48];
    for (const callback_event &event : events()) {
        if (event.kind != callback_event::led || (reader != any_reader && event.reader != reader)) continue;
        // Hexadecimal without padding: code 2, time 10, second 0 gives "2/A/0", with a space
        // before each later call.
        std::snprintf(call, sizeof call, "%s%X/%X/%X", log.empty() ? "" : " ", event.code, event.time,
                      event.second);
        log += call;
    }
    return log;
}

std::string library_test::buzzer_log(int reader) {
    std::string log;
    for (const callback_event &event : events()) {
        if (event.kind != callback_event::buzzer || (reader != any_reader && event.reader != reader))
            continue;
        if (!log.empty()) log += ' ';
        log += std::to_string(event.code);
    }
    return log;
}

std::string library_test::console_text() {
    const std::string text = console_->text();
    // The bound matters because substr throws when the start lies beyond the end.
    return text.substr(std::min(console_start_, text.size()));
}

void library_test::clear_console() {
    // Nothing is erased; only the start moves, and later positions count from it.
    console_start_ = console_->text().size();
}

bool library_test::wait_console(const std::string &text, milliseconds timeout, size_t from) {
    // A position that was not found stays npos, so that the wait fails rather than searching everything.
    return console_->wait_for(text, timeout, from == std::string::npos ? from : console_start_ + from);
}

bool library_test::wait_console_count(const std::string &text, size_t count, milliseconds timeout) {
    // One deadline covers all the matches, so each wait gets only the time that is left; under a
    // whole millisecond counts as none.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t from = 0;
    for (size_t found = 0; found < count; ++found) {
        const auto left =
            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !wait_console(text, left, from)) return false;
        // Moves past the match so that it is not counted twice: with "ab" in "ab--ab", from goes
        // 0, 2, 6.
        from = console_text().find(text, from) + text.size();
    }
    return true;
}

void library_test::expect_lines_in_order(const std::vector<std::string> &lines) {
    size_t from = 0;
    for (const std::string &line : lines) {
        // Other output may lie between the lines, and a line listed twice must appear twice. Each
        // line gets the full test_deadline, and the first one missing ends the check.
        ASSERT_TRUE(wait_console(line, test_deadline, from)) << "missing, in order: " << line << "\nin\n"
                                                             << console_text();
        from = console_text().find(line, from) + line.size();
    }
}

size_t count_of(const std::string &text, const std::string &needle) {
    size_t count = 0;
    // Matches do not overlap: "aa" occurs twice in "aaaa", not three times. The needle must not be
    // empty, since its length is the step forward.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}
