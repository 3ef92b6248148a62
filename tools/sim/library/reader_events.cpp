#include "library/reader_events.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "output/host_lost_repeats.h"
#include "output/sim_output.h"

namespace {

// Written by the library's threads in the callbacks, read by the console thread; -1 until reported.
std::atomic<int> last_buzzer_ms[ZELKTCP_MAX_READERS];
// Each reader's LED displays, written by on_led and read by the console's and the HTTP API's threads, each
// holding `led_lock` only to copy.
std::mutex led_lock;
led_history leds[ZELKTCP_MAX_READERS];

bool colour_lines = false;

// The host-lost repeats of each reader, used under the library lock; a connection, taken outside it, asks
// for a new start through `rearm`. `repeats_left_out` is read by the status. `show_repeats` while every
// line is wanted.
host_lost_repeats repeats[ZELKTCP_MAX_READERS];
std::atomic<bool> rearm[ZELKTCP_MAX_READERS];
std::atomic<int> repeats_left_out[ZELKTCP_MAX_READERS];
std::atomic<bool> show_repeats{false};

bool valid_reader(int reader) {
    return reader >= 0 && reader < ZELKTCP_MAX_READERS;
}

// Whole, among the library's own lines, and left out when the reader's lines are not shown.
void print_line(int reader, const display_line &line) {
    output_line(valid_reader(reader) ? reader : output_no_reader, line.view());
}

// Under the library lock: the count of the repeats that were left out, then the calls.
void print_led_calls(int reader, const led_calls_to_show &show) {
    repeats_left_out[reader].store(repeats[reader].repeats);
    if (show.repeats_left_out > 0)
        print_line(reader, line_host_lost_repeats(reader, show.repeats_left_out, colour_lines));
    for (int i = 0; i < show.count; ++i) {
        const led_call &call = show.calls[i];
        print_line(reader, line_led(reader, call.led_code, call.time_ms, call.second_code, colour_lines));
    }
}

// Under the library lock: shows what a connection since the last call left held back.
void take_rearm(int reader) {
    if (rearm[reader].exchange(false)) print_led_calls(reader, host_lost_rearm(repeats[reader]));
}

} // namespace

void show_connect(int reader) {
    if (valid_reader(reader)) rearm[reader].store(true);
    print_line(reader, line_connect(reader, colour_lines));
}

void show_disconnect(int reader) {
    if (valid_reader(reader)) rearm[reader].store(true);
    print_line(reader, line_disconnect(reader, colour_lines));
}

// Runs with the library lock held: it records and prints without waiting, and never calls an export.
void show_led(int reader, int led_code, int time_ms, int second_code) {
    if (!valid_reader(reader)) {
        print_line(reader, line_led(reader, led_code, time_ms, second_code, colour_lines));
        return;
    }
    {
        const std::scoped_lock guard(led_lock);
        led_history_add(leds[reader], led_display{led_code, time_ms, second_code},
                        std::chrono::steady_clock::now());
    }
    take_rearm(reader);
    print_led_calls(reader, host_lost_step(repeats[reader], led_call{led_code, time_ms, second_code},
                                           show_repeats.load(std::memory_order_relaxed)));
}

// Runs with the library lock held, as show_led.
void show_buzzer(int reader, int duration_ms) {
    if (valid_reader(reader)) {
        last_buzzer_ms[reader].store(duration_ms);
        // Something new for the reader, as a connection is.
        rearm[reader].store(false);
        print_led_calls(reader, host_lost_rearm(repeats[reader]));
    }
    print_line(reader, line_buzzer(reader, duration_ms, colour_lines));
}

void reader_events_reset(bool colour) {
    colour_lines = colour;
    for (int reader = 0; reader < ZELKTCP_MAX_READERS; ++reader) {
        last_buzzer_ms[reader].store(-1);
        {
            const std::scoped_lock guard(led_lock);
            leds[reader] = led_history{};
        }
        repeats[reader] = host_lost_repeats{};
        rearm[reader].store(false);
        repeats_left_out[reader].store(0);
    }
}

void reader_events_show_repeats(bool show) {
    show_repeats.store(show);
}

reader_indication reader_events_last(int reader) {
    if (!valid_reader(reader)) return reader_indication{-1, -1, 0};
    led_now now{};
    const int led_code = reader_events_led(reader, now) ? now.display.code : -1;
    return reader_indication{led_code, last_buzzer_ms[reader].load(), repeats_left_out[reader].load()};
}

bool reader_events_led(int reader, led_now &now) {
    if (!valid_reader(reader)) return false;
    led_history history;
    {
        const std::scoped_lock guard(led_lock);
        history = leds[reader];
    }
    return led_history_now(history, std::chrono::steady_clock::now(), now);
}
