// The loaded reader's faults on its frames, both ways. The link layer owns a frame on its way in either
// direction (it cuts the host's frames from the bytes and builds the reader's from blocks), so each frame
// meets the faults here once, as a whole frame: what a fault does to the frame and to the connection is
// decided here; what is left, holding or repeating a frame, the caller does.
#pragma once
#include <cstdint>

#include "core/faults.h"
#include "core/link_session.h"

// Runs a frame cut from the host's bytes (frame[0] bytes, the caller's copy) past the faults: corrupts it
// in place, or, for a close or a reset, ends the session and wakes the listener. Inside the reader's context.
fault_effects link_faults_from_host(link_session &session, uint8_t *frame);

// Runs a frame built for the host (`length` bytes) past the faults: corrupts it in place, or, for a close
// or a reset, ends the session, wakes the listener and takes the head block off the outbound queue. The
// sender drops the frame as if sent, or sends it late, twice or in pieces, as the effects say. Inside the
// reader's context.
fault_effects link_faults_to_host(link_session &session, uint8_t *frame, uint16_t length);
