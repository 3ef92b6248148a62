// High-resolution counter: a monotonic clock read in ticks.
#pragma once
#include <cstdint>

// Ticks per second of the counter, read by the library initialisation (0 before it).
extern int64_t counter_frequency;

// Ticks per second of counter_read (1 GHz: nanoseconds, so 64-bit deadline arithmetic is exercised).
int64_t counter_frequency_read();

// Current counter value in ticks; never decreases.
int64_t counter_read();
