// The library's four callbacks: each prints one line through the simulator's output (sim_output.h),
// records what it reported, so that the status command and the HTTP API can show the LED display that
// holds and the last buzzer time of every reader, and publishes it to the event hub (event_hub.h). They run
// on the library's threads, on_led and on_buzzer with its lock held: no callback waits for the output or uses
// the heap, and publishing copies into the hub's ring. A host-lost indication repeated with nothing new in
// between is shown once (host_lost_repeats.h) unless every repeat is to be shown.
#pragma once

#include "display_lines.h"
#include "led_displays.h"

// Registers the callbacks with the library (call while the readers are stopped). With `colour` the lines
// carry terminal colour codes.
bool reader_events_install(bool colour);

// Shows every repeat of the host-lost indication (the library's trace detail 2), or each once.
void reader_events_show_repeats(bool show);

// What the callbacks reported for `reader` (0 to 63): the LED code that holds now and the last buzzer time.
reader_indication reader_events_last(int reader);

// The LED display of `reader` that holds now; false before any, or when it is not known.
bool reader_events_led(int reader, led_now &now);
