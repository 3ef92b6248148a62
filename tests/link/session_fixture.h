// Drives the link session directly, one host block at a time, inside a reader context entered for the whole
// test: a fresh working set with its two queues, the link trace on and captured, the library-wide settings
// restored after each test. A test holds the library lock throughout, so it calls no export.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/callbacks.h"
#include "core/link_block.h"
#include "core/link_session.h"

struct block_queue;

class link_session_test : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The session in `state` as the handshake leaves it: operator key chosen and reader nonce drawn from
    // the challenged state on, session keys with counters and chains at zero from the authenticated state
    // on. The connection is active.
    void enter(link_state state);

    // Runs link_dispatch_block on `block`; its result, with what it wrote to standard output in `captured`.
    bool dispatch(link_block &block, std::string &captured);

    link_session session_;

  private:
    uint8_t saved_policy_ = 0;
    uint16_t saved_trace_flags_ = 0;
    int64_t saved_frequency_ = 0;
    library_callbacks saved_callbacks_{};
};

// The host nonce B of step2_request.
extern const uint8_t test_host_nonce[16];

// The blocks of `queue`, oldest first, popped.
std::vector<link_block> take_all(block_queue *queue);

// The host's HELO-Auth step 2 request with type byte `type` for the session's key and reader nonce A:
// CBC_K(B | rot(A)) from a zero chaining value, B test_host_nonce.
link_block step2_request(const link_session &session, uint8_t type);

// Secures `block` as the host does for this session: MAC over its receive counter, padding, CBC from its
// receive chaining value. Writes no trace line.
void secure_as_host(const link_session &session, link_block &block);

// The captured lines without their CR and without the cipher and MAC lines, whose bytes other tests check.
std::string session_lines(const std::string &captured);
