// Timing setting of the library: the firmware's long waits, which tests may shorten.
#pragma once
#include <cstdint>

struct timing_settings {
    uint32_t receive_wait_ms;   // a host connection idle this long is closed
    uint32_t host_deadline_ms;  // a host is present this long after its last accepted block
    uint32_t retry_interval_ms; // supervision check interval once the host is absent
    uint32_t scheduler_step_ms; // scheduler sleep before each pass and after each reader
    // How long a frame may wait for a host that does not read before its connection is ended; the frame
    // waits outside the library lock, so only that host's reader waits with it.
    uint32_t send_limit_ms = 5000;
};

// The firmware's values: 60 s, 60 s, 10 s, 10 ms; a send limit of 5 s.
constexpr timing_settings firmware_timing = {60000, 60000, 10000, 10, 5000};

// Current setting; changed only while the readers are stopped.
extern timing_settings timing;

// Ticks of a counter with `frequency` ticks per second in `milliseconds`, in 64 bits.
inline int64_t ms_to_ticks(uint32_t milliseconds, int64_t frequency) {
    return static_cast<int64_t>(milliseconds) * frequency / 1000;
}
