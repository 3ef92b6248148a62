#include "link/session.h"

#include <cstring>

#include "app/outbound.h"
#include "app/supervision.h"
#include "core/block_queue.h"
#include "core/context_switch.h"
#include "core/reader_context.h"
#include "core/taps.h"
#include "link/authentication.h"
#include "link/secure_messaging.h"
#include "link/security_settings.h"
#include "trace/console.h"
#include "zelktcp/zelktcp_rdr_simul.h"

namespace {

// What a step made of a block that its state accepts.
enum step_result : uint8_t {
    step_refused = 0,  // refused; the step wrote its line
    step_accepted = 1, // accepted: the session moves on and the host is re-armed
    step_echo = 2,     // an unanswered keep-alive, turned into its echo: accepted, then the echo is pushed
};

using step_handler = step_result (*)(link_session &session, link_block &block);

// An empty data block is the host's keep-alive: echoed unless a frame is about to leave anyway.
step_result keep_alive(link_block &block, bool plain) {
    if (!queue_is_empty(working_set.outbound_queue)) {
        if (plain) link_trace("Kipa !empty\n");
        return step_accepted;
    }
    if (plain) link_trace("Kipa  empty\n");
    block.type = type_i_block_out;
    return step_echo;
}

// Data for the reader application; a full inbound queue drops the block, the session goes on.
step_result deliver(link_block &block, bool plain) {
    if (block.length == 0) return keep_alive(block, plain);
    queue_push(working_set.inbound_queue, block);
    return step_accepted;
}

// Decrypts, unpads and checks the MAC of a secured block received in this session; on refusal writes
// the line of the check that failed.
[[nodiscard]] bool unsecure(link_session &session, link_block &block, const char *padding_refused,
                            const char *mac_refused) {
    // A frame's payload, at most frame_payload_limit bytes, always decrypts.
    if (!sm_decrypt_payload(session.cipher_key, block, session.receive_iv) || !sm_unpad(block)) {
        link_trace(padding_refused);
        return false;
    }
    if (!sm_mac_verify(session, block)) {
        link_trace(mac_refused);
        return false;
    }
    return true;
}

step_result plain_data(link_session & /*session*/, link_block &block) {
    if (secure_only()) {
        link_trace("I-Block !Active\n");
        return step_refused;
    }
    return deliver(block, true);
}

step_result secured_data(link_session &session, link_block &block) {
    if (!unsecure(session, block, "Is-Block !Padd\n", "Is-Block !MAC\n")) return step_refused;
    if (block.length != 0 && session.key_number > key_number_operator) block.admin = 1;
    return deliver(block, false);
}

step_result plain_helo_ok(link_session & /*session*/, link_block & /*block*/) {
    if (secure_only()) {
        link_trace("HELO-OK !secure\n");
        return step_refused;
    }
    link_trace("HELO-OK -> connected\n");
    return step_accepted;
}

step_result secured_helo_ok(link_session &session, link_block &block) {
    if (!unsecure(session, block, "HELO-OK !Padd\n", "HELO-OK !MAC\n")) return step_refused;
    // Both directions continue their chains from the last ciphertext block of this HELO-OK.
    std::memcpy(session.send_iv, session.receive_iv, sizeof session.send_iv);
    link_trace("HELO-OK -> connected\n");
    return step_accepted;
}

step_result helo_auth_step1(link_session &session, link_block &block) {
    return auth_step1(session, block) ? step_accepted : step_refused;
}

step_result helo_auth_step2(link_session &session, link_block &block) {
    return auth_step2(session, block) ? step_accepted : step_refused;
}

// One row of the session table: a host block of `kind` arriving in `state` is either refused outright
// with `refusal`, or handed to `step`, whose acceptance moves the session to `next`.
struct link_transition {
    link_state state;
    block_kind kind;
    step_handler step;   // null: refused outright
    link_state next;     // the state after an accepted block
    const char *refusal; // line of an outright refusal
};

constexpr link_transition accept(link_state state, block_kind kind, step_handler step, link_state next) {
    return {state, kind, step, next, nullptr};
}

constexpr link_transition refuse(link_state state, block_kind kind, const char *line) {
    return {state, kind, nullptr, state, line};
}

constexpr char i_block_inactive[] = "I-Block !Active\n";
constexpr char is_block_inactive[] = "Is-Block !Active\n";
constexpr char helo_ok_unexpected[] = "HELO-OK !Expected\n";
constexpr char helo_auth_unexpected[] = "HELO-AUTH !Expected\n";

// The protocol's table: what each host block does in each state. Kinds without a row (those no host sends)
// are refused without a line of their own.
constexpr link_transition transitions[] = {
    refuse(link_closed, kind_i_block, i_block_inactive),
    refuse(link_closed, kind_is_block, is_block_inactive),
    refuse(link_closed, kind_helo_ok, helo_ok_unexpected),
    refuse(link_closed, kind_helo_auth, helo_auth_unexpected),

    refuse(link_announced, kind_i_block, i_block_inactive),
    refuse(link_announced, kind_is_block, is_block_inactive),
    accept(link_announced, kind_helo_ok, plain_helo_ok, link_plain),
    accept(link_announced, kind_helo_auth, helo_auth_step1, link_challenged),

    refuse(link_challenged, kind_i_block, i_block_inactive),
    refuse(link_challenged, kind_is_block, is_block_inactive),
    refuse(link_challenged, kind_helo_ok, helo_ok_unexpected),
    accept(link_challenged, kind_helo_auth, helo_auth_step2, link_authenticated),

    refuse(link_authenticated, kind_i_block, i_block_inactive),
    refuse(link_authenticated, kind_is_block, is_block_inactive),
    accept(link_authenticated, kind_helo_ok, secured_helo_ok, link_secure),
    refuse(link_authenticated, kind_helo_auth, helo_auth_unexpected),

    accept(link_plain, kind_i_block, plain_data, link_plain),
    refuse(link_plain, kind_is_block, is_block_inactive),
    refuse(link_plain, kind_helo_ok, helo_ok_unexpected),
    accept(link_plain, kind_helo_auth, helo_auth_step1, link_challenged),

    refuse(link_secure, kind_i_block, i_block_inactive),
    accept(link_secure, kind_is_block, secured_data, link_secure),
    refuse(link_secure, kind_helo_ok, helo_ok_unexpected),
    accept(link_secure, kind_helo_auth, helo_auth_step1, link_challenged),
};

// The row of (state, kind); null for a kind that has none.
constexpr const link_transition *transition_of(link_state state, uint8_t kind) {
    for (const link_transition &row : transitions) {
        if (row.state == state && row.kind == kind) return &row;
    }
    return nullptr;
}

// Every state has exactly one row for each kind a host sends.
constexpr bool table_complete() {
    for (const link_state state :
         {link_closed, link_announced, link_challenged, link_authenticated, link_plain, link_secure}) {
        for (const block_kind kind : {kind_i_block, kind_is_block, kind_helo_ok, kind_helo_auth}) {
            int rows = 0;
            for (const link_transition &row : transitions)
                rows += row.state == state && row.kind == kind ? 1 : 0;
            if (rows != 1) return false;
        }
    }
    return true;
}
static_assert(table_complete(), "one row per link state and host block kind");

} // namespace

void link_on_connect(link_session &session) {
    ZELKTCP_CHECK_RULE(in_reader_context(), reader_logic_rule);
    link_trace("IP:Connected\n");
    session.state = link_announced;
    link_block helo{};
    helo.type = type_helo;
    helo.length = static_cast<uint8_t>(working_set.reader_id.size());
    std::memcpy(helo.payload, working_set.reader_id.data(), working_set.reader_id.size());
    queue_drain(working_set.outbound_queue);
    if (!queue_push(working_set.outbound_queue, helo)) link_trace("OnConnect !push\n");
}

// A block that opens or secures an authenticated session, whose refusal is a failed authentication.
bool authenticating(link_state state, uint8_t kind) {
    return kind == kind_helo_auth || (kind == kind_helo_ok && state == link_authenticated);
}

// Blocks the step opens in place (decrypted, unpadded, the MAC stripped), so the tap sees them as the step
// leaves them; the others as they came, before a step turns them into its answer.
bool opened_in_place(link_state state, uint8_t kind) {
    return kind == kind_is_block || (kind == kind_helo_ok && state == link_authenticated);
}

bool link_dispatch_block(link_session &session, link_block &block) {
    ZELKTCP_CHECK_RULE(in_reader_context(), reader_logic_rule);
    const link_state state = session.state;
    const uint8_t kind = block_kind_of(block.type);
    const link_transition *row = transition_of(state, kind);
    if (row == nullptr) return false;
    if (row->step == nullptr) {
        link_trace(row->refusal);
        if (authenticating(state, kind)) ++working_set.counters.auth_failed;
        return false;
    }
    const link_block received = block;
    const step_result result = row->step(session, block);
    if (result == step_refused) {
        if (authenticating(state, kind)) ++working_set.counters.auth_failed;
        return false;
    }
    tap_block(ZELKTCP_TO_READER, opened_in_place(state, kind) ? block : received);
    if (kind == kind_helo_ok && state == link_authenticated) ++working_set.counters.auth_ok;
    session.state = row->next;
    // Every accepted block re-arms the host, here only. An echo is pushed after it, so that a keep-alive
    // that restores a silent host is answered.
    supervision_rearm();
    if (result == step_accepted) return true;
    if (push_outbound_block(block)) return true;
    link_trace("Process !push\n");
    return false;
}
