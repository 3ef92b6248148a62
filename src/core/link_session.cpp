/*
 * Brings a session back to its closed starting state, clearing keys, nonces, chaining values and
 * counters so that nothing carries over to the next connection.
 */
#include "core/link_session.h"

#include <cstring>

void session_reset(link_session &session) {
    session.active.store(0);
    session.state = link_closed;
    session.key_number = 0;
    std::memset(session.auth_key, 0, sizeof session.auth_key);
    std::memset(session.cipher_key, 0, sizeof session.cipher_key);
    std::memset(session.mac_key, 0, sizeof session.mac_key);
    session.send_counter = 0;
    session.receive_counter = 0;
    std::memset(session.reader_nonce, 0, sizeof session.reader_nonce);
    std::memset(session.host_nonce, 0, sizeof session.host_nonce);
    std::memset(session.send_iv, 0, sizeof session.send_iv);
    std::memset(session.receive_iv, 0, sizeof session.receive_iv);
    std::memset(session.partial_frame, 0, sizeof session.partial_frame);
    session.partial_count = 0;
    // The bytes in `held` are left as they are; a zero count marks none of them as held.
    session.held_count = 0;
    session.held_frame = 0;
    session.held_duplicate = false;
    session.held_until = 0;
}
