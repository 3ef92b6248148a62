// Link session state machine: HELO, plain and secured HELO-OK, HELO-Auth, data blocks and keep-alives.
#pragma once

#include "core/link_block.h"
#include "core/link_session.h"

// Starts a connection: state announced, outbound queue drained, HELO queued. Inside the reader's context.
void link_on_connect(link_session &session);

// Handles one block cut from the host's bytes as the session table of its state and kind says, possibly
// changing it in place: an accepted block moves the state on and re-arms the host supervision. False when
// it is refused, its line written (none for a kind that no host sends); the state is then unchanged.
// Inside the reader's context.
[[nodiscard]] bool link_dispatch_block(link_session &session, link_block &block);
