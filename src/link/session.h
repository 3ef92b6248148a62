// Link session state machine: HELO, plain and secured HELO-OK, HELO-Auth, data blocks and keep-alives.
#pragma once

#include "core/link_block.h"
#include "core/link_session.h"

// Starts a connection: state announced, outbound queue drained, HELO queued. Inside the reader's context.
void link_on_connect(link_session &session);

// Handles one block cut from the host's bytes, possibly changing it in place; false when it is refused.
bool link_dispatch_block(link_session &session, link_block &block);
