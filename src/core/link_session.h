// Link-layer state of one host connection, held in the reader's slot.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/link_block.h"

// Link states.
enum link_state : uint8_t {
    link_closed = 0,        // no usable session
    link_announced = 1,     // HELO queued; waiting for HELO-OK or HELO-Auth step 1
    link_challenged = 2,    // step 1 answered; waiting for step 2
    link_authenticated = 3, // step 2 answered, session keys derived; waiting for the secured HELO-OK
    link_plain = 4,         // data in I-Blocks
    link_secure = 5,        // data in Is-Blocks
};

constexpr uint8_t key_number_operator = 1;
constexpr uint8_t key_number_admin = 2;

// `active` is read by the listener thread without the library lock, so it is atomic; every other field
// is used only under the lock. Zeroed (session_reset) at each accepted connection.
struct link_session {
    std::atomic<uint32_t> active; // nonzero while the connection is usable
    uint8_t state;                // link_state
    uint8_t key_number;           // key of the last HELO-Auth step 1; 0 until then
    uint8_t auth_key[16];         // key selected by key_number
    uint8_t cipher_key[16];       // session key of secured block encryption
    uint8_t mac_key[16];          // session key of secured block MACs
    uint32_t send_counter;        // MAC counter, reader to host
    uint32_t receive_counter;     // MAC counter, host to reader
    uint8_t send_iv[16];    // CBC chaining value, reader to host; the reader's nonce during authentication
    uint8_t receive_iv[16]; // CBC chaining value, host to reader; the host's nonce during authentication
    uint8_t partial_frame[frame_length_limit]; // a frame that a receive cut: at most 81 bytes kept, then
                                               // completed here
    uint8_t partial_count;                     // bytes held in partial_frame
};

// Zeroes every field, `active` included.
void session_reset(link_session &session);

// Ends the session: `active` and `state` to 0.
inline void session_end(link_session &session) {
    session.active.store(0);
    session.state = link_closed;
}
