// Running readers of the real library on 127.0.0.1, the callbacks they report, and their console output,
// for end-to-end tests with the host library as the peer.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zelktcp/host.h>

#include "platform/timing.h"
#include "support/console_capture.h"

// One callback as the library made it.
struct callback_event {
    enum kind_type { connect, disconnect, led, buzzer } kind;
    int reader;
    int code;   // LED code or buzzer duration
    int time;   // LED time
    int second; // LED second code
};

// Timings short enough for tests: a pass of one reader takes 2 ms.
constexpr timing_settings test_timing = {5000, 60000, 10000, 1};

class reader_test : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Initialises the library and starts `count` readers on free ports; reader i announces the ID
    // 00 00 00 00 00 i+1. `configure` runs between enabling and starting (registers, keys, policy).
    void start_readers(int count, const timing_settings &timings = test_timing,
                       void (*configure)() = nullptr);

    uint16_t port(int reader) const { return ports_.at(static_cast<size_t>(reader)); }

    // Connects a host to `reader` and receives its HELO.
    void connect(zelktcp_host::connection &conn, int reader = 0);
    // connect, then the plain HELO-OK, returning once the reader has opened the session.
    void connect_plain(zelktcp_host::connection &conn, int reader = 0);
    // connect, then the authentication with `key_number` and `key`, returning once the reader is secure.
    void connect_secure(zelktcp_host::connection &conn, uint8_t key_number, const zelktcp_host::aes_key &key,
                        int reader = 0);

    // Callbacks so far, and a wait for one that matches.
    std::vector<callback_event> events();
    bool wait_event(callback_event::kind_type kind, int reader, int code = -1,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void clear_events();

    console_capture console;

  private:
    std::vector<uint16_t> ports_;
};

// Hex of bytes for failure messages.
std::string hex_of(const uint8_t *data, size_t size);
