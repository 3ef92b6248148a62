#include "link/authentication.h"

#include <cstring>

#include "core/block_queue.h"
#include "core/reader_context.h"
#include "crypto/constant_time.h"
#include "link/nonce.h"
#include "link/secure_messaging.h"
#include "link/security_settings.h"
#include "link/session_keys.h"
#include "trace/console.h"
#include "zelktcp/zelktcp_rdr_simul.h"

namespace {

constexpr uint8_t nonce_size = 16;
constexpr uint8_t step2_request_size = 2 * nonce_size;

// The authentication key of the host's key number, unless the policy disables it; null when refused.
const uint8_t *select_key(uint8_t key_number) {
    switch (key_number) {
    case key_number_operator:
        if ((security_policy & ZELKTCP_POLICY_NO_OPERATOR_KEY) == 0) return operator_key;
        link_trace("!key OPE\n");
        return nullptr;
    case key_number_admin:
        if ((security_policy & ZELKTCP_POLICY_NO_ADMIN_KEY) == 0) return admin_key;
        link_trace("!key ADM\n");
        return nullptr;
    default: link_trace("!key number\n"); return nullptr;
    }
}

// Turns the received block into the answer E(K, plain), K the session's authentication key; true, the
// 16 bytes always encrypt.
[[nodiscard]] bool build_answer(link_session &session, link_block &block, const uint8_t *plain) {
    block.type = type_helo_auth_answer;
    block.length = nonce_size;
    std::memcpy(block.payload, plain, nonce_size);
    return sm_encrypt_payload(session.auth_key, block, nullptr);
}

// Under the secure-only policy data blocks wait at the head of the queue until the session is secured
// (they never leave in the clear), so the answers that secure it go ahead of them; anything else at the
// head (the HELO) keeps its place.
[[nodiscard]] bool queue_answer(const link_block &block) {
    link_block head;
    const bool data_held = secure_only() && queue_peek(working_set.outbound_queue, head) &&
                           block_kind_of(head.type) == kind_i_block;
    const bool queued = data_held ? queue_push_front(working_set.outbound_queue, block)
                                  : queue_push(working_set.outbound_queue, block);
    if (queued) return true;
    link_trace("Process !push\n");
    return false;
}

} // namespace

bool auth_step1(link_session &session, link_block &block) {
    link_trace("HELO-Auth (0->1)\n");
    session.key_number = block.type & block_low_nibble;
    const uint8_t *key = select_key(session.key_number);
    if (key == nullptr) return false;
    std::memcpy(session.auth_key, key, sizeof session.auth_key);
    nonce_fill(session.reader_nonce);
    return build_answer(session, block, session.reader_nonce) && queue_answer(block);
}

bool auth_step2(link_session &session, link_block &block) {
    link_trace("HELO-Auth (2->3)\n");
    // payload = CBC_K(B | rot(A)) from a zero chaining value; its 32 bytes always decrypt
    if (block.length != step2_request_size || !sm_decrypt_payload(session.auth_key, block, nullptr)) {
        link_trace("HELO-AUTH !Length\n");
        return false;
    }
    std::memcpy(session.host_nonce, block.payload, nonce_size);
    uint8_t rotated[nonce_size];
    rotate_left_1bit(session.reader_nonce, rotated);
    if (!equal_in_constant_time(rotated, block.payload + nonce_size, nonce_size)) {
        link_trace("HELO-AUTH !Cr'\n");
        return false;
    }
    derive_mac_key(session.auth_key, session.reader_nonce, session.host_nonce, session.mac_key);
    derive_cipher_key(session.auth_key, session.reader_nonce, session.host_nonce, session.cipher_key);
    session.send_counter = 0;
    session.receive_counter = 0;
    std::memset(session.send_iv, 0, sizeof session.send_iv);
    std::memset(session.receive_iv, 0, sizeof session.receive_iv);
    rotate_left_1bit(session.host_nonce, rotated);
    return build_answer(session, block, rotated) && queue_answer(block); // E(K, rot(B))
}
