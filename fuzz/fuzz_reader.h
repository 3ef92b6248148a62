// Reader 0 of a fresh library as the fuzz targets drive it: its context, queues and host session.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/link_block.h"
#include "core/link_session.h"

// The session of reader 0's slot.
link_session &fuzz_session();

// Starts an input: a fresh library with console output discarded, `trace` as the trace switches,
// reader 0 with empty queues, host present, and a connection announced (HELO queued).
void fuzz_reader_begin(uint16_t trace);

// Ends an input: frees the queues.
void fuzz_reader_end();

// Hands one receive to the link layer inside reader 0's context, while the session is active.
void fuzz_receive(const uint8_t *bytes, size_t count);

// One scheduler visit of reader 0: the tick, a pending reset, and the head frame sent.
void fuzz_scheduler_pass();

// Takes the oldest outbound block as the host would receive it; false when none is queued.
bool fuzz_take_outbound(link_block &block);
