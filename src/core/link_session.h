// Link-layer state of one host connection, held in the reader's slot.
#pragma once
#include <atomic>
#include <cstdint>
#include <iterator>

#include "core/link_block.h"
#include "zelktcp/zelktcp_wire.h"

// Link states, the values ZelkTcp_GetReaderStatus reports. The host blocks each state accepts, and the
// state they lead to, are the table of link/session.cpp.
enum link_state : uint8_t {
    link_closed = ZELKTCP_LINK_CLOSED,               // no usable session
    link_announced = ZELKTCP_LINK_ANNOUNCED,         // HELO queued; waiting for HELO-OK or HELO-Auth step 1
    link_challenged = ZELKTCP_LINK_CHALLENGED,       // step 1 answered; waiting for step 2
    link_authenticated = ZELKTCP_LINK_AUTHENTICATED, // step 2 answered, keys derived; secured HELO-OK next
    link_plain = ZELKTCP_LINK_PLAIN,                 // data in I-Blocks
    link_secure = ZELKTCP_LINK_SECURE,               // data in Is-Blocks
};

// Names of the link states, indexed by value.
inline constexpr const char *link_state_names[] = ZELKTCP_LINK_STATE_NAMES;

// The name of `state`, "unknown" for a value that is no link state.
constexpr const char *link_state_name(link_state state) {
    return state < std::size(link_state_names) ? link_state_names[state] : "unknown";
}

constexpr uint8_t key_number_operator = ZELKTCP_KEY_OPERATOR;
constexpr uint8_t key_number_admin = ZELKTCP_KEY_ADMIN;

// `active` is read by the listener thread without the library lock, so it is atomic; every other field
// is used only under the lock. Zeroed (session_reset) at each accepted connection.
struct link_session {
    std::atomic<uint32_t> active; // nonzero while the connection is usable
    link_state state;
    uint8_t key_number;                        // key of the last HELO-Auth step 1; 0 until then
    uint8_t auth_key[16];                      // key selected by key_number
    uint8_t cipher_key[16];                    // session key of secured block encryption
    uint8_t mac_key[16];                       // session key of secured block MACs
    uint32_t send_counter;                     // MAC counter, reader to host
    uint32_t receive_counter;                  // MAC counter, host to reader
    uint8_t reader_nonce[16];                  // A, drawn by the last HELO-Auth step 1
    uint8_t host_nonce[16];                    // B, received in the last HELO-Auth step 2
    uint8_t send_iv[16];                       // CBC chaining value, reader to host
    uint8_t receive_iv[16];                    // CBC chaining value, host to reader
    uint8_t partial_frame[frame_length_limit]; // a frame that a receive cut: at most 81 bytes kept, then
                                               // completed here
    uint8_t partial_count;                     // bytes held in partial_frame
    // Bytes a delay fault holds back: the delayed frame (its faults applied), then the rest of its receive,
    // handed on at held_until before anything received later.
    uint8_t held[receive_limit + frame_length_limit];
    uint16_t held_count; // 0: nothing held
    uint8_t held_frame;  // length of the delayed frame at the head of `held`
    bool held_duplicate; // the delayed frame is handled twice
    int64_t held_until;  // counter reading, in ticks
};

// Zeroes every field, `active` included.
void session_reset(link_session &session);

// Ends the session: `active` and `state` to 0.
inline void session_end(link_session &session) {
    session.active.store(0);
    session.state = link_closed;
}
