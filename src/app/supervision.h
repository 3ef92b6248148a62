// Host supervision and the per-reader tick.
#pragma once
#include <cstdint>

// A block from the host was accepted: host_link_state becomes host_present (indicated when it was below),
// and the deadline is set timing.host_deadline_ms after the counter reading taken after the indication.
void supervision_rearm();

// Whether the loaded reader's host deadline has passed at counter reading `now`: always when the timer is
// not armed, otherwise only when `now` is later than the deadline (equal has not passed).
bool supervision_deadline_passed(int64_t now);

// The host's connection ended: a host that counted as present is lost, with its indication.
void supervision_host_gone();

// One tick of the loaded reader: runs one inbound I-Block or Is-Block through the TLV interpreter (any
// other block is consumed without effect) or, when none waits and the deadline has passed, drops the host
// to host_absent, indicates host lost and arms the retry deadline timing.retry_interval_ms ahead.
void reader_tick();
