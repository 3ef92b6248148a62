#include "reader_events.h"

#include <atomic>

#include <unistd.h>

#include "line_writer.h"

namespace {

// Written by the library's threads in the callbacks, read by the console thread; -1 until reported.
std::atomic<int> last_led_code[ZELKTCP_MAX_READERS];
std::atomic<int> last_buzzer_ms[ZELKTCP_MAX_READERS];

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
}

void on_disconnect(int reader) {
    print_line(line_disconnect(reader, colour_lines));
}

// Runs with the library lock held: it records and prints without waiting, and never calls an export.
void on_led(int reader, int led_code, int time_ms, int second_code) {
    if (valid_reader(reader)) last_led_code[reader].store(led_code);
    print_line(line_led(reader, led_code, time_ms, second_code, colour_lines));
}

// Runs with the library lock held, as on_led.
void on_buzzer(int reader, int duration_ms) {
    if (valid_reader(reader)) last_buzzer_ms[reader].store(duration_ms);
    print_line(line_buzzer(reader, duration_ms, colour_lines));
}

} // namespace

bool reader_events_install(bool colour) {
    colour_lines = colour;
    line_writer_open(output, STDOUT_FILENO);
    for (int reader = 0; reader < ZELKTCP_MAX_READERS; ++reader) {
        last_led_code[reader].store(-1);
        last_buzzer_ms[reader].store(-1);
    }
    return ZelkTcp_SetReaderCallbacks(on_connect, on_disconnect, on_led, on_buzzer) == 1;
}

reader_indication reader_events_last(int reader) {
    if (!valid_reader(reader)) return reader_indication{-1, -1};
    return reader_indication{last_led_code[reader].load(), last_buzzer_ms[reader].load()};
}
