/*
 * Ticks are the steady clock's nanoseconds, so setting the wall clock does not move deadlines.
 */
#include "platform/counter.h"

#include <chrono>

int64_t counter_frequency = 0;

int64_t counter_frequency_read() {
    return 1000000000;
}

int64_t counter_read() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
}
