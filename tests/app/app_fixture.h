// Drives the reader application directly on the working set: a fresh reader context with its two queues,
// recording LED and buzzer callbacks, and the library-wide settings restored after each test.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/link_block.h"
#include "core/reader_context.h"
#include "core/reader_table.h"
#include "platform/timing.h"

// Reader index loaded for every test, so a callback given another index is caught.
constexpr uint8_t test_reader = 7;

class app_test : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The on_led calls so far, each as "code/time/second_code" in upper-case hex, separated by spaces.
    std::string led_log() const;
    // The on_buzzer durations so far, in decimal ms, separated by spaces.
    std::string buzzer_log() const;
    void clear_calls();

    // Pops every block of the outbound queue, oldest first.
    std::vector<link_block> take_outbound();
    // Runs the payload through tlv_execute.
    void execute(std::initializer_list<uint8_t> payload, uint32_t admin = 0);
    // What `action` wrote to standard output.
    template <typename Action> std::string console_of(Action &&action);

  private:
    timing_settings saved_timing_;
    int64_t saved_frequency_;
    uint16_t saved_trace_flags_;
    library_callbacks saved_callbacks_;
};

// The block's payload as upper-case hex pairs separated by spaces.
std::string payload_hex(const link_block &block);

// Payloads of blocks as payload_hex, separated by " | ".
std::string payloads_hex(const std::vector<link_block> &blocks);

// Standard output captured while `action` runs; a marker written after it shows when all of it arrived.
std::string capture_console(void (*run)(void *), void *context);

template <typename Action> std::string app_test::console_of(Action &&action) {
    return capture_console([](void *context) { (*static_cast<Action *>(context))(); }, &action);
}
