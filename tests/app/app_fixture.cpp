#include "app_fixture.h"

#include <cstdio>

#include "app/tlv_commands.h"
#include "core/block_queue.h"
#include "platform/counter.h"
#include "support/console_capture.h"
#include "trace/console.h"

namespace {

struct led_call {
    int reader;
    int led_code;
    int time_ms;
    int second_code;
};

struct buzzer_call {
    int reader;
    int duration_ms;
};

std::vector<led_call> led_calls;
std::vector<buzzer_call> buzzer_calls;

void record_led(int reader, int led_code, int time_ms, int second_code) {
    led_calls.push_back({reader, led_code, time_ms, second_code});
}

void record_buzzer(int reader, int duration_ms) {
    buzzer_calls.push_back({reader, duration_ms});
}

constexpr char capture_end_marker[] = "\x01 end of capture\n";

} // namespace

void app_test::SetUp() {
    saved_timing_ = timing;
    saved_frequency_ = counter_frequency;
    saved_trace_flags_ = trace_flags;
    saved_callbacks_ = callbacks;
    counter_frequency = counter_frequency_read();
    trace_flags = 0xFFFF;
    callbacks = library_callbacks{nullptr, nullptr, record_led, record_buzzer};
    working_set = reader_context{};
    working_set.outbound_queue = queue_create(outbound_capacity);
    working_set.inbound_queue = queue_create(inbound_capacity);
    current_reader = test_reader;
    clear_calls();
}

void app_test::TearDown() {
    for (const led_call &call : led_calls)
        EXPECT_EQ(call.reader, test_reader) << "on_led reader index";
    for (const buzzer_call &call : buzzer_calls)
        EXPECT_EQ(call.reader, test_reader) << "on_buzzer reader index";
    queue_destroy(working_set.outbound_queue);
    queue_destroy(working_set.inbound_queue);
    working_set = reader_context{};
    timing = saved_timing_;
    counter_frequency = saved_frequency_;
    trace_flags = saved_trace_flags_;
    callbacks = saved_callbacks_;
}

std::string app_test::led_log() const {
    std::string log;
    char entry[32];
    for (const led_call &call : led_calls) {
        std::snprintf(entry, sizeof entry, "%s%X/%X/%X", log.empty() ? "" : " ", call.led_code, call.time_ms,
                      call.second_code);
        log += entry;
    }
    return log;
}

std::string app_test::buzzer_log() const {
    std::string log;
    for (const buzzer_call &call : buzzer_calls) {
        if (!log.empty()) log += ' ';
        log += std::to_string(call.duration_ms);
    }
    return log;
}

void app_test::clear_calls() {
    led_calls.clear();
    buzzer_calls.clear();
}

std::vector<link_block> app_test::take_outbound() {
    std::vector<link_block> blocks;
    link_block block;
    while (queue_pop(working_set.outbound_queue, block))
        blocks.push_back(block);
    return blocks;
}

void app_test::execute(std::initializer_list<uint8_t> payload, uint32_t admin) {
    tlv_execute(payload.begin(), static_cast<uint8_t>(payload.size()), admin);
}

std::string payload_hex(const link_block &block) {
    std::string text;
    char pair[4];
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

std::string capture_console(void (*run)(void *), void *context) {
    std::string text;
    {
        console_capture capture;
        run(context);
        std::fputs(capture_end_marker, stdout);
        if (capture.wait_for(capture_end_marker)) text = capture.text();
    }
    const size_t marker = text.rfind(capture_end_marker);
    if (marker == std::string::npos) {
        ADD_FAILURE() << "the console capture did not receive its end marker";
        return text;
    }
    text.erase(marker);
    return text;
}
