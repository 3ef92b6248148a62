// Each reader's LED display kept with its start and duration, so that the display that holds at any
// moment can be told: the status command and the HTTP API show what a reader shows now, not the last
// call it got. A display without time limit holds until the next call; a timed one holds for its time,
// then gives way to the display before it (its second code 0x300 says so) or to its second code.
#pragma once
#include <chrono>

// One on_led call: its code, time (0, and 65535 with a second code other than 0x300, for none) and
// second code.
struct led_display {
    int code;
    int time_ms;
    int second_code;
};

// The display that holds, with the call that set it. `left_ms` is what is left of a timed display (0 for
// one without time limit); `next_code` the code it gives way to, -1 when it is not timed or that code is
// not known.
struct led_now {
    led_display display;
    int left_ms;
    int next_code;
};

// What one reader's calls have set. Invariant: `timed` holds only while `any`; `base` counts only with
// `base_known`.
struct led_history {
    bool any = false;
    bool base_known = false;
    led_display base{};
    bool timed = false;
    led_display timed_display{};
    std::chrono::steady_clock::time_point timed_start{};
};

// Takes the call made at `at`.
void led_history_add(led_history &history, const led_display &call, std::chrono::steady_clock::time_point at);

// The display that holds at `at`; false before any call, or when a timed display has ended and what it
// gives way to was never shown.
bool led_history_now(const led_history &history, std::chrono::steady_clock::time_point at, led_now &now);
