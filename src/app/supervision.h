// Host supervision and the per-reader tick.
#pragma once

// A block from the host was accepted: host present (indicated when it was not), deadline pushed ahead.
void supervision_rearm();

// One tick of the loaded reader: runs one inbound data block through the TLV interpreter or, when none
// waits, checks the host deadline (host lost, then a retry deadline).
void reader_tick();
