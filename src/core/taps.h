// The frame and block taps of the embedding application: what goes onto and comes off the wire, and the
// blocks the link layer accepts and queues, in the clear.
#pragma once
#include <cstdint>

#include "core/link_block.h"

// Calls on_frame, when set, for a frame of the loaded reader going in `direction` (ZELKTCP_TO_HOST or
// ZELKTCP_TO_READER). Under the lock.
void tap_frame(int direction, const uint8_t *frame, uint16_t length);

// Calls on_block, when set, for a block of the loaded reader, its payload in the clear. Under the lock.
void tap_block(int direction, const link_block &block);
