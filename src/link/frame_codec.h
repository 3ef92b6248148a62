// Link frames on the TCP stream: length byte (payload + 2), type byte, payload of 0 to 80 bytes.
#pragma once
#include <cstdint>

#include "core/link_session.h"

// Cuts the bytes of one receive into frames, completing a frame that an earlier receive began, checks
// each and hands it to link_dispatch_block; a bad frame or a refused block ends the session.
// Runs inside the reader's context while the session is active.
void link_receive(const uint8_t *bytes, link_session &session, uint16_t count);

// When a delay fault holds bytes of the host back: the counter reading (ticks) at which to hand them on
// with link_release_held; 0 when nothing is held. Inside the reader's context.
int64_t link_held_until(const link_session &session);

// Hands on the bytes a delay fault held back, before anything received later. Inside the reader's context.
void link_release_held(link_session &session);

// Frames the head of the loaded reader's outbound_queue into `out` (room for 255 bytes) without
// removing it, securing data blocks in the secure state, and shows the block to the block tap while the
// session is active; the frame length, or 0 when there is nothing to send.
uint16_t link_next_outbound(uint8_t *out, link_session &session);
