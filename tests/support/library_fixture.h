// The real library in the test process, for the tests of every layer: standard output captured, the
// callbacks recorded, the library-wide settings put back after each test, and readers started on free
// ports. Thin helpers beside it add the peers: test_host.h a raw-socket host, host_session.h the host
// library; the application's tests without sockets load a reader context of their own.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/callbacks.h"
#include "platform/timing.h"
#include "support/console_capture.h"

using std::chrono::milliseconds;

// How long a test waits for something the library is expected to do; only reached when it fails.
constexpr milliseconds test_deadline{10000};

// Timings short enough for tests: a pass of one reader takes 2 ms.
constexpr timing_settings test_timing = {5000, 60000, 10000, 1};

// One callback as the library made it.
struct callback_event {
    enum kind_type { connect, disconnect, led, buzzer } kind;
    int reader;
    int code;   // LED code or buzzer duration
    int time;   // LED time
    int second; // LED second code
};

// The recording callbacks. on_connect and on_disconnect also write "CBNN:on_connect" and
// "CBNN:on_disconnect" to standard output, so that their place among the console lines can be checked.
void record_connect(int reader);
void record_disconnect(int reader);
void record_led(int reader, int code, int time, int second);
void record_buzzer(int reader, int duration);

// The callbacks init_library sets.
enum class recorded_callbacks {
    connections, // on_connect and on_disconnect
    all,         // and on_led and on_buzzer
};

// Every reader, for the logs of recorded callbacks.
constexpr int any_reader = -1;

class library_test : public ::testing::Test {
  protected:
    // Captures standard output, empties the recorder and saves the settings.
    void SetUp() override;
    // Shuts the library down, so that its threads are joined before the settings they read are put back,
    // then restores the settings and gives standard output back.
    void TearDown() override;

    // Initialises the library and sets the recording callbacks.
    void init_library(recorded_callbacks which = recorded_callbacks::connections);
    // Enables `reader` on a port that is free at the moment; the port, or 0 when enabling failed.
    uint16_t enable_on_free_port(uint8_t reader);
    // Starts the readers. A chosen port that another program took before the start fails it; the
    // enabled readers then move to other free ports and the start is tried again, a few times.
    bool start_on_free_ports();
    // The port reader `reader` is enabled on, 0 when disabled.
    static uint16_t port_of(uint8_t reader);
    // Initialises the library with every callback recorded and starts `count` readers on free ports with
    // `timings`; reader i announces the ID 00 00 00 00 00 i+1. `configure` runs between enabling and
    // starting (registers, keys, policy).
    void start_readers(int count, const timing_settings &timings = test_timing,
                       void (*configure)() = nullptr);

    // The recorded callbacks so far, oldest first.
    static std::vector<callback_event> events();
    static void clear_events();
    // Waits for a recorded callback of `kind` and `reader` (and `code`, unless negative).
    static bool wait_event(callback_event::kind_type kind, int reader, int code = -1,
                           milliseconds timeout = test_deadline);
    // The on_connect and on_disconnect calls so far, oldest first, as "connect NN" and "disconnect NN".
    static std::vector<std::string> connection_events();
    // Waits until `count` connection callbacks have been made.
    static bool wait_connection_events(size_t count, milliseconds timeout = test_deadline);
    // The on_led calls of `reader` so far, each "code/time/second" in upper-case hex, separated by spaces.
    static std::string led_log(int reader = any_reader);
    // The on_buzzer durations of `reader` so far, in decimal ms, separated by spaces.
    static std::string buzzer_log(int reader = any_reader);

    // Everything written to standard output before this call, since the last clear_console.
    std::string console_text();
    // Leaves what was captured so far out of console_text and the waits; a failing test still shows it.
    void clear_console();
    // Waits until standard output holds `text` at `from` (in console_text) or later.
    bool wait_console(const std::string &text, milliseconds timeout = test_deadline, size_t from = 0);
    // Waits until standard output holds `text` `count` times.
    bool wait_console_count(const std::string &text, size_t count, milliseconds timeout = test_deadline);
    // Waits for each line in turn, each after the one before it in standard output.
    void expect_lines_in_order(const std::vector<std::string> &lines);
    // What `action` writes to standard output; console_text starts after it.
    template <typename Action> std::string console_of(Action &&action);
    // Gives standard output back for the rest of the test, so that capturing it allocates nothing more.
    void end_console_capture() { console_.reset(); }

  private:
    // The library-wide settings a test may change.
    struct settings {
        timing_settings timing;
        int64_t counter_frequency;
        uint16_t trace_flags;
        library_callbacks callbacks;
        uint8_t operator_key[16];
        uint8_t admin_key[16];
        uint8_t security_policy;
    };
    settings saved_{};
    std::unique_ptr<console_capture> console_;
    size_t console_start_ = 0; // position in the captured text
};

// Occurrences of `needle` in `text`.
size_t count_of(const std::string &text, const std::string &needle);

template <typename Action> std::string library_test::console_of(Action &&action) {
    clear_console();
    action();
    const std::string text = console_text();
    clear_console();
    return text;
}
