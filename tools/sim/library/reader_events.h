// What the library's four reader callbacks report (library/library_feeds.h hands each call here): each call
// prints one line through the simulator's output (output/sim_output.h) and is recorded, so that the status
// command and the HTTP API can show the LED display that holds and the last buzzer time of every reader. The
// calls run on the library's threads, on_led and on_buzzer with its lock held: they do not wait for the
// output or use the heap. A host-lost indication repeated with nothing new in between is shown once
// (output/host_lost_repeats.h) unless every repeat is to be shown.
#pragma once

#include "library/led_displays.h"
#include "output/display_lines.h"

// Forgets what earlier calls reported; with `colour` the lines carry terminal colour codes. Call while the
// readers are stopped.
void reader_events_reset(bool colour);

// One call of each callback.
void show_connect(int reader);
void show_disconnect(int reader);
void show_led(int reader, int led_code, int time_ms, int second_code);
void show_buzzer(int reader, int duration_ms);

// Shows every repeat of the host-lost indication (the library's trace detail 2), or each once.
void reader_events_show_repeats(bool show);

// What the callbacks reported for `reader` (0 to 63): the LED code that holds now and the last buzzer time.
reader_indication reader_events_last(int reader);

// The LED display of `reader` that holds now; false before any, or when it is not known.
bool reader_events_led(int reader, led_now &now);
