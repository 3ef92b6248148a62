// The host-lost indication that a reader without a host gives again every ten seconds (the idle pair of
// LED calls, then the 4-and-7 pair): shown once, and its repeats with nothing new in between left out and
// counted, unless every line is wanted. Anything new for the reader (a connection, another LED display, a
// buzzer) shows as usual, after the count of the repeats left out, and arms it again.
#pragma once

struct led_call {
    int led_code;
    int time_ms;
    int second_code;

    bool operator==(const led_call &) const = default;
};

// The on_led calls of one host-lost indication.
constexpr int host_lost_calls = 4;

// One reader's state, used from its LED and buzzer callbacks only, which the library lock keeps apart.
struct host_lost_repeats {
    led_call recent[host_lost_calls]{}; // the last calls shown, oldest first
    int recent_count = 0;
    bool quiet = false;                // a host-lost indication was shown, and nothing new since
    led_call shown[host_lost_calls]{}; // that indication
    int held = 0;                      // calls of a repeat matched so far, not shown
    int repeats = 0;                   // whole repeats left out since it was shown
};

// The calls to show now, in order; before them, when the quiet has just ended, the number of whole repeats
// that were left out (0 for none).
struct led_calls_to_show {
    led_call calls[host_lost_calls + 1];
    int count;
    int repeats_left_out;
};

// One LED call of the reader: nothing while it repeats the host-lost indication shown, else the calls
// held back of a repeat it breaks off, then itself. With `show_repeats` every call is shown.
led_calls_to_show host_lost_step(host_lost_repeats &state, const led_call &call, bool show_repeats);

// Something other than an LED call happened at the reader: gives the calls held back, and the next
// host-lost indication is shown.
led_calls_to_show host_lost_rearm(host_lost_repeats &state);
