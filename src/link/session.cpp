#include "link/session.h"

#include <cstring>

#include "app/supervision.h"
#include "core/block_queue.h"
#include "core/reader_context.h"
#include "link/authentication.h"
#include "link/secure_messaging.h"
#include "link/security_settings.h"
#include "trace/console.h"
#include "zelktcp/zelktcp_rdr_simul.h"

namespace {

// An empty data block is the host's keep-alive: echoed unless a frame is about to leave anyway. The host
// is re-armed before the echo is pushed, so a keep-alive that restores a silent host is answered.
bool keep_alive(link_block &block, bool plain) {
    if (!queue_is_empty(working_set.outbound_queue)) {
        if (plain) link_trace("Kipa !empty\n");
        supervision_rearm();
        return true;
    }
    if (plain) link_trace("Kipa  empty\n");
    block.type = type_i_block_out;
    supervision_rearm();
    if (push_outbound_block(block)) return true;
    link_trace("Process !push\n");
    return false;
}

// Data for the reader application; a full inbound queue drops the block, the session goes on.
bool deliver(link_block &block, bool plain) {
    if (block.length == 0) return keep_alive(block, plain);
    queue_push(working_set.inbound_queue, block);
    supervision_rearm();
    return true;
}

bool i_block(link_session &session, link_block &block) {
    if (session.state != link_plain || secure_only()) {
        link_trace("I-Block !Active\n");
        return false;
    }
    return deliver(block, true);
}

// Decrypts, unpads and checks the MAC of a secured block received in this session; on refusal writes
// the line of the check that failed.
bool unsecure(link_session &session, link_block &block, const char *padding_refused,
              const char *mac_refused) {
    sm_decrypt_payload(session.cipher_key, block, session.receive_iv);
    if (!sm_unpad(block)) {
        link_trace(padding_refused);
        return false;
    }
    if (!sm_mac_verify(session, block)) {
        link_trace(mac_refused);
        return false;
    }
    return true;
}

bool is_block(link_session &session, link_block &block) {
    if (session.state != link_secure) {
        link_trace("Is-Block !Active\n");
        return false;
    }
    if (!unsecure(session, block, "Is-Block !Padd\n", "Is-Block !MAC\n")) return false;
    if (block.length != 0 && session.key_number > key_number_operator) block.admin = 1;
    return deliver(block, false);
}

bool helo_ok(link_session &session, link_block &block) {
    if (session.state == link_announced) {
        if (secure_only()) {
            link_trace("HELO-OK !secure\n");
            return false;
        }
        session.state = link_plain;
    } else if (session.state == link_authenticated) {
        if (!unsecure(session, block, "HELO-OK !Padd\n", "HELO-OK !MAC\n")) return false;
        // Both directions continue their chains from the last ciphertext block of this HELO-OK.
        std::memcpy(session.send_iv, session.receive_iv, sizeof session.send_iv);
        session.state = link_secure;
    } else {
        link_trace("HELO-OK !Expected\n");
        return false;
    }
    link_trace("HELO-OK -> connected\n");
    supervision_rearm();
    return true;
}

bool helo_auth(link_session &session, link_block &block) {
    switch (session.state) {
    case link_announced:
    case link_plain:
    case link_secure: return auth_step1(session, block);
    case link_challenged: return auth_step2(session, block);
    default: link_trace("HELO-AUTH !Expected\n"); return false;
    }
}

} // namespace

void link_on_connect(link_session &session) {
    link_trace("IP:Connected\n");
    session.state = link_announced;
    link_block helo{};
    helo.type = type_helo;
    helo.length = static_cast<uint8_t>(working_set.reader_id.size());
    std::memcpy(helo.payload, working_set.reader_id.data(), working_set.reader_id.size());
    queue_drain(working_set.outbound_queue);
    if (!queue_push(working_set.outbound_queue, helo)) link_trace("OnConnect !push\n");
}

bool link_dispatch_block(link_session &session, link_block &block) {
    switch (block_kind_of(block.type)) {
    case kind_i_block: return i_block(session, block);
    case kind_is_block: return is_block(session, block);
    case kind_helo_ok: return helo_ok(session, block);
    case kind_helo_auth: return helo_auth(session, block);
    default: return false;
    }
}
