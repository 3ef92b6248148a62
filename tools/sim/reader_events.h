// The library's four callbacks: each prints one line through the simulator's output (sim_output.h),
// records what it reported, so that the status command and the HTTP API can show the last LED display and
// buzzer time of every reader, and publishes it to the event hub (event_hub.h). They run on the library's
// threads, on_led and on_buzzer with its lock held: no callback waits for the output or uses the heap, and
// publishing copies into the hub's ring. A host-lost indication repeated with nothing new in between is
// shown once (host_lost_repeats.h) unless every repeat is to be shown.
#pragma once

#include "display_lines.h"

// Registers the callbacks with the library (call while the readers are stopped). With `colour` the lines
// carry terminal colour codes.
bool reader_events_install(bool colour);

// Shows every repeat of the host-lost indication (the library's trace detail 2), or each once.
void reader_events_show_repeats(bool show);

// What the callbacks last reported for `reader` (0 to 63).
reader_indication reader_events_last(int reader);

// An LED display as on_led reported it.
struct led_display {
    int code;
    int time_ms;
    int second_code;
};

// The last LED display of `reader`; false before any.
bool reader_events_led(int reader, led_display &display);
