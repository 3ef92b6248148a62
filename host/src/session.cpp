// The host's session with one reader: HELO, plain or authenticated opening, data blocks and the hooks.
#include <algorithm>
#include <charconv>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <zelktcp/host.h>

#include "socket_io.h"

namespace zelktcp_host {

namespace {

// Indexed by the numeric value of status, so the order must follow the enum and a new value needs
// its text here.
constexpr const char *status_names[] = {
    "ok",         "timed out",   "closed",           "socket error", "malformed",
    "unexpected", "auth failed", "integrity failed", "bad request",  "crypto failed",
};

// Indexed by the numeric value of host_state, under the same rule.
constexpr const char *host_state_names[] = {
    "closed", "connected", "announced", "challenged", "authenticated", "plain", "secure",
};

// Records the text and passes the result through, leaving the state alone. Use it where the
// session can go on after the error, and fail_session where it cannot.
status fail(connection &conn, status result, std::string text) {
    conn.error = std::move(text);
    return result;
}

// Ends the session for a result after which the stream or the chains cannot be trusted any more.
status fail_session(connection &conn, status result, std::string text) {
    // Only the state changes. The socket stays open, so wait_closed and the raw hooks still work
    // until close_connection or abort_connection.
    conn.state = host_state::closed;
    return fail(conn, result, std::move(text));
}

// OPENSSL_cleanse is used because a compiler may drop ordinary writes to memory that is not read
// again.
void forget_secrets(connection &conn) {
    OPENSSL_cleanse(conn.auth_key.data(), conn.auth_key.size());
    OPENSSL_cleanse(conn.reader_nonce.data(), conn.reader_nonce.size());
    OPENSSL_cleanse(conn.host_nonce.data(), conn.host_nonce.size());
}

// Returns the session fields to the start for another connection. The socket and the error text
// are left alone, so callers deal with the socket themselves.
void reset_session(connection &conn) {
    conn.state = host_state::closed;
    conn.id = {};
    conn.key_number = 0;
    forget_secrets(conn);
    OPENSSL_cleanse(&conn.channel, sizeof conn.channel);
    conn.reader_output_secured = false;
    frame_buffer_clear(conn.inbound);
    conn.pending.first = 0;
    conn.pending.count = 0;
    conn.last_frame.size = 0;
}

// The ring stores first and count, and the free slot follows from them. With first on the last
// slot and one item held, the next item goes to slot 0. A full ring refuses the block instead of
// overwriting the oldest.
bool pending_push(block_fifo &fifo, const block &b) {
    if (fifo.count == block_fifo::capacity) return false;
    fifo.items[(fifo.first + fifo.count) % block_fifo::capacity] = b;
    fifo.count += 1;
    return true;
}

// Blocks come out in the order they were pushed. An empty ring leaves out unchanged.
bool pending_pop(block_fifo &fifo, block &out) {
    if (fifo.count == 0) return false;
    out = fifo.items[fifo.first];
    fifo.first = (fifo.first + 1) % block_fifo::capacity;
    fifo.count -= 1;
    return true;
}

// A valid tag below 0x100 prints as one byte, any other tag as two with the high byte first:
// 0x1234 gives 12 34.
std::string tag_text(uint16_t tag) {
    const uint8_t bytes[] = {static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag)};
    return tlv_tag_valid(tag) && tag < 0x100 ? hex_text({bytes + 1, 1}) : hex_text(bytes);
}

// Tests the socket and not the state, so the hooks that use it can send and receive in whatever
// state the session is, even after fail_session.
status need_socket(connection &conn) {
    if (conn.socket < 0) return fail(conn, status::bad_request, "not connected");
    return status::ok;
}

status send_bytes(connection &conn, std::span<const uint8_t> bytes, io_clock::time_point deadline) {
    // The observer is called before the send, so it also sees bytes that then fail to go out.
    if (conn.observer.on_frame != nullptr) conn.observer.on_frame(conn, false, bytes);
    const status sent = io_send_all(conn.socket, bytes, deadline, conn.error);
    // A timeout keeps the state, while a closed or broken connection ends the session.
    if (sent == status::closed || sent == status::socket_error) conn.state = host_state::closed;
    return sent;
}

status send_frame_by(connection &conn, uint8_t type, std::span<const uint8_t> payload,
                     io_clock::time_point deadline) {
    wire_frame frame;
    if (!frame_encode(type, payload, frame))
        return fail(conn, status::bad_request, "payload of " + std::to_string(payload.size()) + " bytes");
    return send_bytes(conn, frame.view(), deadline);
}

status send_secured_by(connection &conn, uint8_t type, std::span<const uint8_t> data,
                       io_clock::time_point deadline) {
    // Checked before secure_frame, so oversized data is reported as a bad request and not as a
    // libcrypto failure.
    if (data.size() > max_probe_data_size)
        return fail(conn, status::bad_request, "secured data of " + std::to_string(data.size()) + " bytes");
    wire_frame frame;
    // This advances the send counter and chain before anything is on the wire. If the send below
    // fails, the block's place in the chain is already used up.
    if (!secure_frame(conn.channel, type, data, frame))
        return fail(conn, status::crypto_failed, "securing a block failed in libcrypto");
    return send_bytes(conn, frame.view(), deadline);
}

// Chooses the block type from the state: a plain session sends an I-Block, a secure one an
// Is-Block. In the other states nothing is sent, which includes the time between HELO-Auth step 1
// and the secured HELO-OK.
status send_data_by(connection &conn, std::span<const uint8_t> payload, io_clock::time_point deadline) {
    if (conn.state == host_state::plain) return send_frame_by(conn, type_i_block, payload, deadline);
    if (conn.state != host_state::secure)
        return fail(conn, status::bad_request,
                    std::string("data block in state ") + host_state_name(conn.state));
    if (payload.size() > max_secured_data_size)
        return fail(conn, status::bad_request,
                    "secured data of " + std::to_string(payload.size()) + " bytes");
    // Shows the observer the clear data, since on_frame sees only the encrypted frame.
    if (conn.observer.on_clear != nullptr) conn.observer.on_clear(conn, false, type_is_block, payload);
    return send_secured_by(conn, type_is_block, payload, deadline);
}

// The next frame from the connection, reassembled across receives.
status next_frame(connection &conn, block &out, io_clock::time_point deadline) {
    for (;;) {
        // The buffer is tried before the socket because one receive can bring several frames.
        // Those left over are served by later calls without touching the socket. The raw copy in
        // last_frame is what the error texts quote.
        switch (frame_buffer_take(conn.inbound, out, &conn.last_frame)) {
        case frame_take::frame:
            if (conn.observer.on_frame != nullptr) conn.observer.on_frame(conn, true, conn.last_frame.view());
            if ((out.type & type_direction_bit) == 0)
                return fail_session(conn, status::malformed,
                                    "frame without the reader's direction bit: " +
                                        hex_text(conn.last_frame.view()));
            return status::ok;
        // The length byte is the only mark of where the next frame starts, so after a bad one the
        // stream cannot be cut any further and the session ends.
        case frame_take::bad_length:
            return fail_session(conn, status::malformed,
                                "invalid frame length byte: " +
                                    hex_text({conn.inbound.bytes.data(), conn.inbound.size}));
        case frame_take::incomplete: break;
        }
        frame_buffer &in = conn.inbound;
        size_t received = 0;
        // Receives straight into the free end of the buffer. What is there is an incomplete frame,
        // so a capacity of at least max_frame_size leaves room for more.
        const status got = io_receive(conn.socket, in.bytes.data() + in.size,
                                      frame_buffer::capacity - in.size, deadline, received, conn.error);
        if (got == status::ok) {
            in.size += received;
            continue;
        }
        // On a timeout a partial frame stays in the buffer and the next call completes it. On a
        // closed or broken connection the partial bytes are added to the error text.
        if (got == status::closed || got == status::socket_error) {
            conn.state = host_state::closed;
            if (in.size > 0) conn.error += " inside a frame, after " + hex_text({in.bytes.data(), in.size});
        }
        return got;
    }
}

// Turns a received data frame into a data block, unsecuring an Is-Block. Anything else is unexpected.
status accept_data(connection &conn, block &b, const char *waiting_for) {
    // Which kind is accepted depends on reader_output_secured and not on the state, because the
    // two differ during a repeated authentication: the state is already challenged while the
    // reader may still send Is-Blocks.
    const uint8_t kind = block_kind(b.type);
    if (kind == kind_i_block) {
        // A block of the wrong kind is refused before the receive chain is touched, so the session
        // state can stay as it is.
        if (conn.reader_output_secured)
            return fail(conn, status::unexpected,
                        "plain I-Block while the session is secured: " + hex_text(conn.last_frame.view()));
        return status::ok;
    }
    if (kind != kind_is_block)
        return fail(conn, status::unexpected,
                    std::string("waiting for ") + waiting_for + ", got " + hex_text(conn.last_frame.view()));
    if (!conn.reader_output_secured)
        return fail(conn, status::unexpected,
                    "Is-Block while the session is not secured: " + hex_text(conn.last_frame.view()));
    // Kept for the error text, since unsecure_block advances the counter before it compares the
    // MAC.
    const uint32_t counter = conn.channel.receive_counter;
    switch (unsecure_block(conn.channel, b)) {
    case secure_check::ok:
        if (conn.observer.on_clear != nullptr) conn.observer.on_clear(conn, true, b.type, b.data());
        return status::ok;
    case secure_check::bad_length:
        return fail_session(conn, status::integrity_failed,
                            "Is-Block payload is no whole number of AES blocks: " +
                                hex_text(conn.last_frame.view()));
    case secure_check::bad_padding:
        return fail_session(conn, status::integrity_failed,
                            "Is-Block padding is wrong: " + hex_text(conn.last_frame.view()));
    case secure_check::bad_mac:
        return fail_session(conn, status::integrity_failed,
                            "Is-Block MAC is wrong (receive counter " + std::to_string(counter) +
                                "): " + hex_text(conn.last_frame.view()));
    case secure_check::crypto_failed: break;
    }
    return fail_session(conn, status::crypto_failed, "unsecuring a block failed in libcrypto");
}

// The next data block from the connection itself, not from the pending blocks.
status next_data_block(connection &conn, block &out, io_clock::time_point deadline, const char *waiting_for) {
    const status got = next_frame(conn, out, deadline);
    if (got != status::ok) return got;
    return accept_data(conn, out, waiting_for);
}

// Waits for a HELO-Auth answer (12 F0 + 16 bytes), keeping data blocks that come first for receive_block.
// A reader that refuses a step answers nothing and keeps the connection open until bytes arrive again, so
// silence until the deadline and a closed connection both count as its refusal, told by `refusal`.
status receive_auth_answer(connection &conn, aes_block &answer, io_clock::time_point deadline,
                           const std::string &refusal) {
    for (;;) {
        block b;
        // The deadline is fixed by the caller, so data blocks that arrive first do not extend the
        // wait.
        const status got = next_frame(conn, b, deadline);
        if (got == status::closed)
            return fail_session(conn, status::auth_failed, refusal + " (connection closed)");
        if (got == status::timed_out)
            return fail_session(conn, status::auth_failed, refusal + " (no answer in time)");
        if (got != status::ok) return got;
        if (b.type == type_helo_auth_answer) {
            if (b.length != aes_block_size)
                return fail_session(conn, status::malformed,
                                    "HELO-Auth answer of " + std::to_string(b.length) +
                                        " bytes: " + hex_text(conn.last_frame.view()));
            std::memcpy(answer.data(), b.payload.data(), aes_block_size);
            return status::ok;
        }
        // During a repeated authentication these may be Is-Blocks of the running session, which
        // still need the old channel. That is why the channel must not be replaced before the
        // reader's answers are in.
        const status accepted = accept_data(conn, b, "the HELO-Auth answer");
        if (accepted != status::ok) return accepted;
        // The block is stored after accept_data, so the pending blocks hold clear data and need no
        // channel later.
        if (!pending_push(conn.pending, b))
            return fail(conn, status::unexpected,
                        "too many data blocks while waiting for the HELO-Auth answer");
    }
}

// Opens an announced session, or authenticates again within a plain or secure one. The state and
// key number are checked before anything is sent, so a bad call leaves the session as it was.
status auth_step1_by(connection &conn, uint8_t key_number, const aes_key &key,
                     io_clock::time_point deadline) {
    if (conn.state != host_state::announced && conn.state != host_state::plain &&
        conn.state != host_state::secure)
        return fail(conn, status::bad_request,
                    std::string("HELO-Auth step 1 in state ") + host_state_name(conn.state));
    if (key_number != key_number_operator && key_number != key_number_admin)
        return fail(conn, status::bad_request, "key number " + std::to_string(key_number) + " (1 or 2)");

    // The key number travels in the type byte, ORed into type_helo_auth, and the payload is empty.
    // Step 2 sends the same type again, which is why the number is stored below.
    const status sent = send_frame_by(conn, static_cast<uint8_t>(type_helo_auth | key_number), {}, deadline);
    if (sent != status::ok) return sent;
    // Set once the request is out: from here send_data_by refuses data blocks, and auth_step2_by
    // becomes possible.
    conn.state = host_state::challenged;
    conn.key_number = key_number;
    conn.auth_key = key;

    aes_block answer{};
    const std::string refusal =
        "the reader refused HELO-Auth step 1 with key number " + std::to_string(key_number);
    const status got = receive_auth_answer(conn, answer, deadline, refusal);
    if (got != status::ok) return got;
    // From its answer on the reader sends plain blocks until the new secured HELO-OK.
    conn.reader_output_secured = false;
    // A = D(K, E(K, A))
    if (!aes_decrypt_block(conn.auth_key, answer, conn.reader_nonce))
        return fail_session(conn, status::crypto_failed, "decrypting the reader's nonce failed in libcrypto");
    return status::ok;
}

// Relies on auth_key, key_number and reader_nonce left in the connection by step 1.
status auth_step2_by(connection &conn, io_clock::time_point deadline) {
    if (conn.state != host_state::challenged)
        return fail(conn, status::bad_request,
                    std::string("HELO-Auth step 2 in state ") + host_state_name(conn.state));
    // Drawn anew for each attempt, so the session keys change even if the auth key and the
    // reader's nonce repeat.
    if (RAND_bytes(conn.host_nonce.data(), static_cast<int>(conn.host_nonce.size())) != 1)
        return fail(conn, status::crypto_failed, "drawing the host nonce failed in libcrypto");
    // Holds the two encrypted nonces, 32 bytes in all.
    std::array<uint8_t, 2 * aes_block_size> request{};
    if (!auth_step2_payload(conn.auth_key, conn.reader_nonce, conn.host_nonce, request))
        return fail(conn, status::crypto_failed, "building HELO-Auth step 2 failed in libcrypto");
    const status sent =
        send_frame_by(conn, static_cast<uint8_t>(type_helo_auth | conn.key_number), request, deadline);
    if (sent != status::ok) return sent;

    aes_block answer{};
    const status got =
        receive_auth_answer(conn, answer, deadline, "the reader refused HELO-Auth step 2: the key is wrong");
    if (got != status::ok) return got;
    // The reader proves the key: answer = E(K, rot(B)).
    aes_block proof{};
    if (!aes_decrypt_block(conn.auth_key, answer, proof))
        return fail_session(conn, status::crypto_failed, "decrypting the reader's proof failed in libcrypto");
    // The reader learns the host nonce only by decrypting the request, so returning it rotated
    // shows that it holds the key.
    const aes_block expected = rotate_left_1bit(conn.host_nonce);
    if (CRYPTO_memcmp(proof.data(), expected.data(), aes_block_size) != 0)
        return fail_session(conn, status::auth_failed,
                            "the reader's HELO-Auth answer does not prove the key: " +
                                hex_text(conn.last_frame.view()));
    // Replaces the channel of any earlier session, and only after the proof has matched. Data
    // blocks still under the old keys were unsecured while waiting for the answers.
    if (!derive_session_keys(conn.auth_key, conn.reader_nonce, conn.host_nonce, conn.channel))
        return fail_session(conn, status::crypto_failed, "deriving the session keys failed in libcrypto");
    // The session keys are all that is needed from here. A later authentication gets the auth key
    // from its caller again.
    forget_secrets(conn);
    conn.state = host_state::authenticated;
    return status::ok;
}

status send_secured_helo_ok_by(connection &conn, io_clock::time_point deadline) {
    if (conn.state != host_state::authenticated)
        return fail(conn, status::bad_request,
                    std::string("secured HELO-OK in state ") + host_state_name(conn.state));
    // The first block under the new keys. It carries no data, but its MAC and padding still make a
    // ciphertext that starts the chain.
    const status sent = send_secured_by(conn, type_helo_ok, {}, deadline);
    if (sent != status::ok) return sent;
    // Both directions chain on from the HELO-OK's ciphertext.
    conn.channel.receive_iv = conn.channel.send_iv;
    // From now on accept_data refuses plain I-Blocks and unsecures Is-Blocks. If the send above
    // fails, neither this flag nor the state changes.
    conn.reader_output_secured = true;
    conn.state = host_state::secure;
    return status::ok;
}

} // namespace

// A value beyond the table gives "unknown" instead of reading past its end.
const char *status_name(status result) {
    const auto index = static_cast<size_t>(result);
    return index < std::size(status_names) ? status_names[index] : "unknown";
}

const char *host_state_name(host_state state) {
    const auto index = static_cast<size_t>(state);
    return index < std::size(host_state_names) ? host_state_names[index] : "unknown";
}

// Wipes the secrets here because destruction does not go through reset_session.
connection::~connection() {
    io_close(socket, false);
    forget_secrets(*this);
    OPENSSL_cleanse(&channel, sizeof channel);
}

// Splits at the last colon, so an IPv6 host may contain colons itself: "::1:4000" gives host "::1"
// and port 4000. Brackets are kept as part of the host. On false, host and port are unchanged.
bool parse_endpoint(std::string_view text, std::string &host, uint16_t &port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
    const std::string_view digits = text.substr(colon + 1);
    unsigned value = 0;
    // Reading must end exactly at the end of the text, so "80x" fails, and from_chars accepts no
    // spaces or plus sign. Zero and values above 65535 are refused before the cast could cut them.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535)
        return false;
    host.assign(text.substr(0, colon));
    port = static_cast<uint16_t>(value);
    return true;
}

// Two upper-case digits per byte with spaces between: the bytes 0A and FF give "0A FF", and no
// bytes give an empty string.
std::string hex_text(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

status open_connection(connection &conn, std::string_view host, uint16_t port,
                       std::chrono::milliseconds timeout) {
    // Drops any earlier connection together with its buffered bytes, pending blocks and keys, so
    // nothing of it leaks into the new session. If connecting then fails, the state is left as
    // closed.
    close_connection(conn);
    const status connected = io_connect(host, port, deadline_after(timeout), conn.socket, conn.error);
    if (connected != status::ok) return connected;
    conn.state = host_state::connected;
    return status::ok;
}

// Must come first after open_connection: the other opening steps need the announced state that it
// sets.
status receive_helo(connection &conn, std::chrono::milliseconds timeout) {
    if (conn.state != host_state::connected)
        return fail(conn, status::bad_request,
                    std::string("HELO awaited in state ") + host_state_name(conn.state));
    block b;
    // Uses next_frame directly because a HELO is no data block and accept_data would refuse it.
    const status got = next_frame(conn, b, deadline_after(timeout));
    if (got != status::ok) return got;
    if (b.type != type_helo || b.length != reader_id_size)
        return fail(conn, status::unexpected,
                    "expected the HELO 08 C0 + reader ID, got " + hex_text(conn.last_frame.view()));
    std::memcpy(conn.id.data(), b.payload.data(), reader_id_size);
    conn.state = host_state::announced;
    return status::ok;
}

// Does not wait for an answer: the session counts as plain once the HELO-OK is sent.
status start_plain_session(connection &conn, std::chrono::milliseconds timeout) {
    if (conn.state != host_state::announced)
        return fail(conn, status::bad_request,
                    std::string("plain HELO-OK in state ") + host_state_name(conn.state));
    const status sent = send_frame_by(conn, type_helo_ok, {}, deadline_after(timeout));
    if (sent != status::ok) return sent;
    conn.state = host_state::plain;
    return status::ok;
}

// Each single step gets its own timeout, whereas authenticate spreads one over all three.
status auth_step1(connection &conn, uint8_t key_number, const aes_key &key,
                  std::chrono::milliseconds timeout) {
    return auth_step1_by(conn, key_number, key, deadline_after(timeout));
}

status auth_step2(connection &conn, std::chrono::milliseconds timeout) {
    return auth_step2_by(conn, deadline_after(timeout));
}

status send_secured_helo_ok(connection &conn, std::chrono::milliseconds timeout) {
    return send_secured_helo_ok_by(conn, deadline_after(timeout));
}

status authenticate(connection &conn, uint8_t key_number, const aes_key &key,
                    std::chrono::milliseconds timeout) {
    // One deadline covers all steps: with 5 seconds, a first step that takes 3 leaves 2 for the
    // rest. The first failure stops the sequence, and the state shows how far it came.
    const io_clock::time_point deadline = deadline_after(timeout);
    status result = auth_step1_by(conn, key_number, key, deadline);
    if (result == status::ok) result = auth_step2_by(conn, deadline);
    if (result == status::ok) result = send_secured_helo_ok_by(conn, deadline);
    return result;
}

status send_data(connection &conn, std::span<const uint8_t> payload, std::chrono::milliseconds timeout) {
    return send_data_by(conn, payload, deadline_after(timeout));
}

// An empty data block. In a secure session it is still MACed and encrypted, so it moves the send
// counter and chain like any other block.
status send_keep_alive(connection &conn, std::chrono::milliseconds timeout) {
    return send_data(conn, {}, timeout);
}

status receive_block(connection &conn, block &out, std::chrono::milliseconds timeout) {
    // Blocks kept aside arrived earlier, so they go first to preserve the order. They are
    // delivered even if the session has closed since, because the state is checked only
    // afterwards.
    if (pending_pop(conn.pending, out)) return status::ok;
    if (conn.state == host_state::closed || conn.state == host_state::connected)
        return fail(conn, status::bad_request,
                    std::string("data block awaited in state ") + host_state_name(conn.state));
    return next_data_block(conn, out, deadline_after(timeout), "a data block");
}

// Meant for blocks that have passed accept_data. An Is-Block straight from receive_frame still
// holds its MAC and padding, so its length does not show whether the data is empty.
bool is_keep_alive(const block &b) {
    const uint8_t kind = block_kind(b.type);
    return (kind == kind_i_block || kind == kind_is_block) && b.length == 0;
}

// Sends the command and returns the first item with reply_tag from blocks arriving afterwards.
// Pending blocks are not searched and stay for receive_block. Sending and all waiting share one
// deadline, so a steady flow of other blocks does not prolong the call.
status request(connection &conn, const data_payload &command, uint16_t reply_tag, tlv_item &reply,
               std::chrono::milliseconds timeout) {
    const io_clock::time_point deadline = deadline_after(timeout);
    const status sent = send_data_by(conn, command.view(), deadline);
    if (sent != status::ok) return sent;
    for (;;) {
        block b;
        const status got = next_data_block(conn, b, deadline, "a reply");
        // Only the timeout text is replaced, to name the missing tag. Other failures keep the text
        // set where they arose.
        if (got == status::timed_out) conn.error = "no reply with tag " + tag_text(reply_tag) + " in time";
        if (got != status::ok) return got;
        tlv_list items;
        if (!tlv_parse(b.data(), items))
            return fail(conn, status::malformed, "data block with a broken TLV: " + hex_text(b.data()));
        // Only the matching item is handed on. Other items in the same block are not kept for
        // receive_block.
        if (const tlv_item *found = tlv_find(items, reply_tag)) {
            reply = *found;
            return status::ok;
        }
        // Blocks without the tag are kept in order of arrival. When the ring is full the call
        // fails, and this block is lost while the earlier ones remain.
        if (!pending_push(conn.pending, b))
            return fail(conn, status::unexpected, "too many data blocks while waiting for a reply");
    }
}

// Here a closed connection is the success, and a connection still open at the deadline is a
// timeout.
status wait_closed(connection &conn, std::chrono::milliseconds timeout, close_wait mode) {
    const status connected = need_socket(conn);
    if (connected != status::ok) return connected;
    const io_clock::time_point deadline = deadline_after(timeout);
    // A complete I-Block frame without payload: its length byte of 2 covers just the header.
    const uint8_t nudge[] = {0x02, type_i_block};
    for (;;) {
        io_clock::time_point until = deadline;
        if (mode == close_wait::nudge) {
            // Sent again and again: a nudge that reaches the reader in one receive with the refused frame is
            // dropped with it and does not wake it.
            if (send_bytes(conn, nudge, deadline) == status::closed) break;
            // Waits one nudge interval at most, and never past the deadline.
            until = std::min(deadline, deadline_after(nudge_interval));
        }
        // Incoming bytes bypass conn.inbound and are thrown away, so frame boundaries are lost.
        // Call this only when nothing more is to be read from the connection.
        std::array<uint8_t, 512> discarded{};
        size_t received = 0;
        const status got =
            io_receive(conn.socket, discarded.data(), discarded.size(), until, received, conn.error);
        if (got == status::closed) break;
        // Only the short wait has ended, not the whole one, so go round again and send the next
        // nudge.
        if (got == status::timed_out && io_clock::now() < deadline) continue;
        if (got == status::timed_out) conn.error = "the reader kept the connection open";
        if (got != status::ok) return got;
    }
    // The descriptor itself stays open until close_connection, abort_connection or the destructor.
    conn.state = host_state::closed;
    return status::ok;
}

void close_connection(connection &conn) {
    io_close(conn.socket, false);
    // need_socket takes a negative value as not connected, so the hooks refuse to run from here
    // on.
    conn.socket = -1;
    reset_session(conn);
}

// Differs from close_connection in the flag given to io_close. The session is reset in the same
// way.
void abort_connection(connection &conn) {
    io_close(conn.socket, true);
    conn.socket = -1;
    reset_session(conn);
}

// Sends the bytes as they are, without adding a header or touching the channel, so partial or
// malformed frames can be sent too.
status send_raw(connection &conn, std::span<const uint8_t> bytes, std::chrono::milliseconds timeout) {
    const status connected = need_socket(conn);
    if (connected != status::ok) return connected;
    return send_bytes(conn, bytes, deadline_after(timeout));
}

// Adds the header but applies no state rule and no encryption. The send counter stays where it is,
// even in a secure session.
status send_frame(connection &conn, uint8_t type, std::span<const uint8_t> payload,
                  std::chrono::milliseconds timeout) {
    const status connected = need_socket(conn);
    if (connected != status::ok) return connected;
    return send_frame_by(conn, type, payload, deadline_after(timeout));
}

// Uses the current channel whatever the state and moves its counter and chain, so later Is-Blocks
// follow on from this one.
status send_secured(connection &conn, uint8_t type, std::span<const uint8_t> data,
                    std::chrono::milliseconds timeout) {
    const status connected = need_socket(conn);
    if (connected != status::ok) return connected;
    return send_secured_by(conn, type, data, deadline_after(timeout));
}

// Hands over the frame as received, with an Is-Block still encrypted. The receive counter and
// chain do not move, so the caller has to run unsecure_block on it, or the next Is-Block read
// through receive_block fails its check.
status receive_frame(connection &conn, block &out, std::chrono::milliseconds timeout) {
    const status connected = need_socket(conn);
    if (connected != status::ok) return connected;
    return next_frame(conn, out, deadline_after(timeout));
}

} // namespace zelktcp_host
