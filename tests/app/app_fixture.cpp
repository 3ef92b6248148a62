#include "app_fixture.h"

#include <cstdio>

#include "app/tlv_commands.h"
#include "core/block_queue.h"
#include "core/context_switch.h"
#include "platform/counter.h"
#include "trace/console.h"

void app_test::SetUp() {
    library_test::SetUp();
    // What the initialisation sets, without the reader table and threads it also brings.
    counter_frequency = counter_frequency_read();
    trace_flags = 0xFFFF;
    callbacks = library_callbacks{nullptr, nullptr, record_led, record_buzzer};
    // The reader logic runs inside its reader's context, as the scheduler and the exports run it.
    context_enter(test_reader);
    entered_ = true;
    working_set = reader_context{};
    working_set.outbound_queue = queue_create(outbound_capacity);
    working_set.inbound_queue = queue_create(inbound_capacity);
}

void app_test::TearDown() {
    for (const callback_event &event : events()) {
        const char *what = event.kind == callback_event::led ? "on_led" : "on_buzzer";
        EXPECT_EQ(event.reader, test_reader) << what << " reader index";
    }
    if (entered_) {
        queue_destroy(working_set.outbound_queue);
        queue_destroy(working_set.inbound_queue);
        working_set = reader_context{};
        context_leave();
        entered_ = false;
    }
    library_test::TearDown();
}

std::vector<link_block> app_test::take_outbound() {
    std::vector<link_block> blocks;
    link_block block;
    while (queue_pop(working_set.outbound_queue, block))
        blocks.push_back(block);
    return blocks;
}

void app_test::execute(std::initializer_list<uint8_t> payload, uint32_t admin) {
    // The length is passed as one byte, so a payload may hold at most 255 bytes.
    tlv_execute(payload.begin(), static_cast<uint8_t>(payload.size()), admin);
}

std::string payload_hex(const link_block &block) {
    std::string text;
    char pair[4];
    // Bounded by the capacity too, so a larger length does not read past the array.
    for (uint8_t i = 0; i < block.length && i < block_payload_capacity; ++i) {
        std::snprintf(pair, sizeof pair, "%s%02X", i == 0 ? "" : " ", block.payload[i]);
        text += pair;
    }
    return text;
}

std::string payloads_hex(const std::vector<link_block> &blocks) {
    std::string text;
    for (const link_block &block : blocks) {
        if (!text.empty()) text += " | ";
        text += payload_hex(block);
    }
    return text;
}
