// The two HELO-Auth steps of the mutual authentication.
#pragma once

#include "core/link_block.h"
#include "core/link_session.h"

// The steps leave the link state and the host supervision to the session table (link/session.cpp), which
// moves on once a step's answer is queued. Each writes its refusal line.

// Step 1 (states announced, plain, secure): selects the key of the type byte's key number, draws the reader
// nonce A and queues E(K, A) in `block`'s place. False when the key is refused or the answer cannot be
// queued.
[[nodiscard]] bool auth_step1(link_session &session, link_block &block);

// Step 2 (state challenged): takes the host nonce B, checks rot(A), derives the session keys, restarts both
// counters and chaining values and queues E(K, rot(B)). False when the length or rot(A) is wrong or the
// answer cannot be queued.
[[nodiscard]] bool auth_step2(link_session &session, link_block &block);
