#include "reader_events.h"

#include <atomic>

#include <unistd.h>

#include "event_hub.h"
#include "line_writer.h"

namespace {

// Written by the library's threads in the callbacks, read by the console thread; -1 until reported.
std::atomic<int> last_led_code[ZELKTCP_MAX_READERS];
std::atomic<int> last_buzzer_ms[ZELKTCP_MAX_READERS];
// The last LED display whole, so that a reader never sees one display's code with another's time: code,
// time and second code in 16 bits each, above them led_known; 0 until reported.
std::atomic<uint64_t> last_led[ZELKTCP_MAX_READERS];
constexpr uint64_t led_field_mask = 0xFFFF;
constexpr int led_time_shift = 16;
constexpr int led_second_shift = 32;
constexpr uint64_t led_known = uint64_t{1} << 48;

bool colour_lines = false;

// Standard output, for the callbacks' lines: they run on the library's threads, so they neither wait for the
// output nor use the heap.
line_writer output;

bool valid_reader(int reader) {
    return reader >= 0 && reader < ZELKTCP_MAX_READERS;
}

// One write per line, so that the line stays whole among the library's own lines.
void print_line(const display_line &line) {
    line_writer_put(output, line);
}

void on_connect(int reader) {
    print_line(line_connect(reader, colour_lines));
    hub_publish(event_kind::connect, reader);
}

void on_disconnect(int reader) {
    print_line(line_disconnect(reader, colour_lines));
    hub_publish(event_kind::disconnect, reader);
}

// Runs with the library lock held: it records and prints without waiting, and never calls an export.
void on_led(int reader, int led_code, int time_ms, int second_code) {
    if (valid_reader(reader)) {
        last_led_code[reader].store(led_code);
        last_led[reader].store(led_known | (static_cast<uint64_t>(led_code) & led_field_mask) |
                               (static_cast<uint64_t>(time_ms) & led_field_mask) << led_time_shift |
                               (static_cast<uint64_t>(second_code) & led_field_mask) << led_second_shift);
    }
    print_line(line_led(reader, led_code, time_ms, second_code, colour_lines));
    hub_publish(event_kind::led, reader, led_code, time_ms, second_code);
}

// Runs with the library lock held, as on_led.
void on_buzzer(int reader, int duration_ms) {
    if (valid_reader(reader)) last_buzzer_ms[reader].store(duration_ms);
    print_line(line_buzzer(reader, duration_ms, colour_lines));
    hub_publish(event_kind::buzzer, reader, duration_ms);
}

} // namespace

bool reader_events_install(bool colour) {
    colour_lines = colour;
    line_writer_open(output, STDOUT_FILENO);
    for (int reader = 0; reader < ZELKTCP_MAX_READERS; ++reader) {
        last_led_code[reader].store(-1);
        last_buzzer_ms[reader].store(-1);
        last_led[reader].store(0);
    }
    return ZelkTcp_SetReaderCallbacks(on_connect, on_disconnect, on_led, on_buzzer) == 1;
}

reader_indication reader_events_last(int reader) {
    if (!valid_reader(reader)) return reader_indication{-1, -1};
    return reader_indication{last_led_code[reader].load(), last_buzzer_ms[reader].load()};
}

bool reader_events_led(int reader, led_display &display) {
    if (!valid_reader(reader)) return false;
    const uint64_t packed = last_led[reader].load();
    if ((packed & led_known) == 0) return false;
    display.code = static_cast<int>(packed & led_field_mask);
    display.time_ms = static_cast<int>((packed >> led_time_shift) & led_field_mask);
    display.second_code = static_cast<int>((packed >> led_second_shift) & led_field_mask);
    return true;
}
