// The library's four callbacks: each prints one line on standard output and records what it reported,
// so that the console's status command can show the last LED code and buzzer time of every reader. They
// run on the library's threads, on_led and on_buzzer with its lock held: a line that standard output does
// not take at once is dropped and counted (line_writer.h), and no callback uses the heap.
#pragma once

#include "display_lines.h"

// Registers the callbacks with the library (call while the readers are stopped). With `colour` the lines
// carry terminal colour codes.
bool reader_events_install(bool colour);

// What the callbacks last reported for `reader` (0 to 63).
reader_indication reader_events_last(int reader);
