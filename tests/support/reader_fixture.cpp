/*
 * Starts readers on free local ports, connects host sessions to them and records the callbacks the
 * library makes. The callbacks append to one process-wide list under a mutex and wake the waiting
 * test, so the list is emptied before each test. A test calls start_readers first, since the
 * connect helpers look up the port it stored for the reader. The session helpers return only once
 * the reader's own status shows the session open.
 */
#include "support/reader_fixture.h"

#include <cstdio>
#include <thread>

#include "support/free_port.h"
#include "zelktcp/zelktcp_rdr_simul.h"

namespace {

// Guards the recorded list, which the library's callbacks fill while the test reads it.
std::mutex event_mutex;
std::condition_variable event_added;
std::vector<callback_event> recorded;

void record(const callback_event &event) {
    std::lock_guard<std::mutex> guard(event_mutex);
    recorded.push_back(event);
    event_added.notify_all();
}

void on_connect(int reader) {
    record({callback_event::connect, reader, 0, 0, 0});
}
void on_disconnect(int reader) {
    record({callback_event::disconnect, reader, 0, 0, 0});
}
void on_led(int reader, int code, int time, int second) {
    record({callback_event::led, reader, code, time, second});
}
void on_buzzer(int reader, int duration) {
    record({callback_event::buzzer, reader, duration, 0, 0});
}

constexpr int start_attempts = 5;

} // namespace

// Each byte becomes two digits and a space, so 01 AB gives "01 AB " with the space at the end; the
// four chars of `pair` hold that and the terminating null.
std::string hex_of(const uint8_t *data, size_t size) {
    std::string text;
    char pair[4];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(pair, sizeof pair, "%02X ", data[i]);
        text += pair;
    }
    return text;
}

void reader_test::SetUp() {
    clear_events();
}

void reader_test::TearDown() {
    // Shutting down comes first, so that the keys and the timing are not replaced under running
    // readers.
    ZelkTcp_ShutdownReaderLibrary();
    const zelktcp_host::aes_key operator_default = zelktcp_host::default_operator_key;
    const zelktcp_host::aes_key admin_default = zelktcp_host::default_admin_key;
    ZelkTcp_SetSecuritySettings(operator_default.data(), admin_default.data(), 0);
    timing = firmware_timing;
}

void reader_test::start_readers(int count, const timing_settings &timings, void (*configure)()) {
    timing = timings;
    // Another test program may take a free port between the probe and the start: try again with others.
    for (int attempt = 0; attempt < start_attempts; ++attempt) {
        ASSERT_EQ(ZelkTcp_InitReaderLibrary(), 1);
        ASSERT_EQ(ZelkTcp_SetReaderCallbacks(on_connect, on_disconnect, on_led, on_buzzer), 1);
        // Each attempt chooses all ports anew, so those of a failed attempt must not stay in
        // front: port(0) reads the first entry.
        ports_.clear();
        for (int reader = 0; reader < count; ++reader) {
            const uint16_t chosen = free_tcp_port();
            const unsigned char id[6] = {0, 0, 0, 0, 0, static_cast<unsigned char>(reader + 1)};
            ASSERT_EQ(ZelkTcp_EnableReader(static_cast<unsigned char>(reader), chosen), 1);
            ASSERT_EQ(ZelkTcp_SetReaderId(static_cast<unsigned char>(reader), id), 1);
            ports_.push_back(chosen);
        }
        // Runs again on every attempt, after the initialisation and the enabling, so it must bear
        // being repeated.
        if (configure != nullptr) configure();
        if (ZelkTcp_ReadersStart() == 1) return;
    }
    FAIL() << "the readers could not be started on free ports";
}

void reader_test::connect(zelktcp_host::connection &conn, int reader) {
    ASSERT_EQ(zelktcp_host::open_connection(conn, "127.0.0.1", port(reader)), zelktcp_host::status::ok)
        << conn.error;
    ASSERT_EQ(zelktcp_host::receive_helo(conn), zelktcp_host::status::ok) << conn.error;
}

namespace {

constexpr int link_state_plain = 4;
constexpr int link_state_secure = 5;

// The HELO-OK gets no answer: the session is open once the reader has handled it, which only its
// status tells.
bool wait_link_state(int reader, int state) {
    // The state is read before the clock, so at least one check is made. The status is zeroed for
    // each pass, so a query that fills in nothing cannot match state 4 or 5.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        ZelkTcp_ReaderStatus status{};
        ZelkTcp_GetReaderStatus(static_cast<unsigned char>(reader), &status);
        if (status.link_state == state && status.host_present == 1) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

void reader_test::connect_plain(zelktcp_host::connection &conn, int reader) {
    // A fatal assertion leaves only the function it stands in; without this wrapper the handshake
    // would go on over a connection that failed.
    ASSERT_NO_FATAL_FAILURE(connect(conn, reader));
    ASSERT_EQ(zelktcp_host::start_plain_session(conn), zelktcp_host::status::ok) << conn.error;
    ASSERT_TRUE(wait_link_state(reader, link_state_plain)) << "the reader did not open the plain session";
}

void reader_test::connect_secure(zelktcp_host::connection &conn, uint8_t key_number,
                                 const zelktcp_host::aes_key &key, int reader) {
    ASSERT_NO_FATAL_FAILURE(connect(conn, reader));
    ASSERT_EQ(zelktcp_host::authenticate(conn, key_number, key), zelktcp_host::status::ok) << conn.error;
    ASSERT_TRUE(wait_link_state(reader, link_state_secure)) << "the reader did not open the secure session";
}

std::vector<callback_event> reader_test::events() {
    std::lock_guard<std::mutex> guard(event_mutex);
    return recorded;
}

bool reader_test::wait_event(callback_event::kind_type kind, int reader, int code,
                             std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(event_mutex);
    // The list is searched before the first wait, so an event recorded earlier satisfies the call
    // at once. To wait for a new one, call clear_events before the action that causes it.
    return event_added.wait_for(lock, timeout, [&] {
        for (const callback_event &event : recorded) {
            if (event.kind == kind && event.reader == reader && (code < 0 || event.code == code)) return true;
        }
        return false;
    });
}

void reader_test::clear_events() {
    std::lock_guard<std::mutex> guard(event_mutex);
    recorded.clear();
}
