// The two HELO-Auth steps of the mutual authentication.
#pragma once

#include "core/link_block.h"
#include "core/link_session.h"

// Step 1 (states announced, plain, secure): selects the key, draws the reader nonce A and queues E(K, A).
bool auth_step1(link_session &session, link_block &block);

// Step 2 (state challenged): checks rot(A), derives the session keys and queues E(K, rot(B)).
bool auth_step2(link_session &session, link_block &block);
