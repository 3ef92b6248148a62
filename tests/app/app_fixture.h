// Drives the reader application directly on the working set, without sockets: a fresh reader context with
// its two queues, entered for the whole test, and the LED and buzzer callbacks recorded, on top of the
// library fixture. A test holds the library lock throughout, so it calls no export.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/link_block.h"
#include "core/reader_context.h"
#include "core/reader_table.h"
#include "support/library_fixture.h"

// Reader index loaded for every test, so a callback given another index is caught.
constexpr uint8_t test_reader = 7;

class app_test : public library_test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Pops every block of the outbound queue, oldest first.
    std::vector<link_block> take_outbound();
    // Runs the payload through tlv_execute.
    void execute(std::initializer_list<uint8_t> payload, uint32_t admin = 0);

  private:
    bool entered_ = false; // the context of test_reader is entered
};

// The block's payload as upper-case hex pairs separated by spaces.
std::string payload_hex(const link_block &block);

// Payloads of blocks as payload_hex, separated by " | ".
std::string payloads_hex(const std::vector<link_block> &blocks);
