#include "link/frame_codec.h"

#include <cstring>

#include "core/block_queue.h"
#include "core/context_switch.h"
#include "core/link_block.h"
#include "core/reader_context.h"
#include "core/taps.h"
#include "link/frame_faults.h"
#include "link/secure_messaging.h"
#include "link/security_settings.h"
#include "link/session.h"
#include "platform/counter.h"
#include "platform/timing.h"
#include "trace/console.h"
#include "zelktcp/zelktcp_rdr_simul.h"
#include "zelktcp/zelktcp_wire.h"

namespace {

constexpr uint8_t frame_header_size = ZELKTCP_FRAME_HEADER_SIZE; // length byte and type byte

void link_trace_hex(const char *label, const uint8_t *data, uint16_t count) {
    if (!trace_on(trace_link)) return;
    trace_text(label);
    trace_hex(count, data);
    trace_newline();
}

// What the bytes of one frame allow so far.
enum class frame_check { complete, incomplete, refused };

// Checks the start of a frame as far as its bytes have arrived; writes the refusal line.
frame_check check_frame(const uint8_t *frame, uint16_t available) {
    const uint8_t length = frame[0];
    if (length < frame_header_size) {
        link_trace("IP!length\n");
        return frame_check::refused;
    }
    if (length > frame_length_limit) {
        link_trace("IP!longer\n");
        return frame_check::refused;
    }
    if (available >= frame_header_size && (frame[1] & block_direction_bit) != 0) {
        link_trace("IP!type\n");
        return frame_check::refused;
    }
    return available >= length ? frame_check::complete : frame_check::incomplete;
}

// Hands one complete, checked frame to the link session; false when the block was refused.
[[nodiscard]] bool dispatch_frame(const uint8_t *frame, link_session &session) {
    link_block block{};
    block.type = frame[1];
    block.length = static_cast<uint8_t>(frame[0] - frame_header_size);
    std::memcpy(block.payload, frame + frame_header_size, block.length);
    link_trace_hex("   ", frame, frame[0]);
    if (link_dispatch_block(session, block)) return true;
    link_trace("IP!content\n");
    return false;
}

void end_session(link_session &session) {
    ++working_set.counters.frames_refused;
    session_end(session);
    session.partial_count = 0;
}

// What became of a frame handed on through the reader's faults.
enum class frame_outcome { handled, refused, stopped }; // stopped: held back, or the connection ended

// Keeps the delayed frame and the bytes after it until the delay has passed.
void hold(link_session &session, const uint8_t *frame, bool duplicate, const uint8_t *rest,
          uint16_t rest_count, uint32_t delay_ms) {
    std::memcpy(session.held, frame, frame[0]);
    std::memcpy(session.held + frame[0], rest, rest_count);
    session.held_frame = frame[0];
    session.held_count = static_cast<uint16_t>(frame[0] + rest_count);
    session.held_duplicate = duplicate;
    session.held_until = counter_read() + ms_to_ticks(delay_ms, counter_frequency);
}

// Counts and taps one complete frame as it comes off the wire, runs it past the reader's faults, and hands
// it to the link session (twice when duplicated); `rest` holds the bytes of the receive after it.
frame_outcome hand_on(const uint8_t *frame, link_session &session, const uint8_t *rest, uint16_t rest_count) {
    ++working_set.counters.frames_from_host;
    tap_frame(ZELKTCP_TO_READER, frame, frame[0]);
    uint8_t copy[frame_length_limit];
    std::memcpy(copy, frame, frame[0]);
    const fault_effects effects = link_faults_from_host(session, copy);
    if (effects.drop) return frame_outcome::handled;
    if (effects.close || effects.reset) return frame_outcome::stopped;
    if (effects.delay_ms > 0) {
        hold(session, copy, effects.duplicate, rest, rest_count, effects.delay_ms);
        return frame_outcome::stopped;
    }
    for (int handled = 0; handled < (effects.duplicate ? 2 : 1); ++handled) {
        if (!dispatch_frame(copy, session)) return frame_outcome::refused;
    }
    return frame_outcome::handled;
}

// Frames that span receives are completed from the kept start: the bytes of the frame in progress are
// taken from partial_frame first, then from this receive.
struct stream_cursor {
    const uint8_t *bytes;
    uint16_t count;
    uint16_t position;
};

// Completes the kept partial frame from the receive; false when the session ended or the receive was
// used up while the frame is still incomplete.
[[nodiscard]] bool complete_partial(link_session &session, stream_cursor &cursor) {
    const uint8_t needed = session.partial_frame[0];
    while (session.partial_count < needed) {
        if (cursor.position == cursor.count) return false;
        session.partial_frame[session.partial_count++] = cursor.bytes[cursor.position++];
        if (check_frame(session.partial_frame, session.partial_count) == frame_check::refused) {
            end_session(session);
            return false;
        }
    }
    session.partial_count = 0;
    const frame_outcome outcome = hand_on(session.partial_frame, session, cursor.bytes + cursor.position,
                                          static_cast<uint16_t>(cursor.count - cursor.position));
    if (outcome == frame_outcome::handled) return true;
    if (outcome == frame_outcome::refused) end_session(session);
    return false;
}

// Keeps the unfinished start of a frame for the next receive.
void keep_partial(link_session &session, const uint8_t *frame, uint16_t available) {
    std::memcpy(session.partial_frame, frame, available);
    session.partial_count = static_cast<uint8_t>(available);
}

// Secures a data block for the secure state: secured type, MAC, padding, CBC encryption; false when the
// data does not fit a secured block (then the block stays queued as it is).
[[nodiscard]] bool secure_block(link_session &session, link_block &block) {
    block.type = static_cast<uint8_t>((block.type & block_low_nibble) | type_is_block_out);
    if (!sm_mac_append(session, block)) {
        link_trace("IP<invalid\n");
        return false;
    }
    // At most secured_data_limit bytes and the MAC: padded, they fit a frame.
    return sm_pad(block) && sm_encrypt_payload(session.cipher_key, block, session.send_iv);
}

} // namespace

namespace {

// Cuts frames from `count` bytes and hands each on, completing a frame an earlier receive began.
void cut_frames(const uint8_t *bytes, link_session &session, uint16_t count) {
    stream_cursor cursor{bytes, count, 0};
    if (session.partial_count > 0 && !complete_partial(session, cursor)) return;
    while (cursor.position < cursor.count) {
        const uint8_t *frame = bytes + cursor.position;
        const auto available = static_cast<uint16_t>(cursor.count - cursor.position);
        const frame_check check = check_frame(frame, available);
        if (check == frame_check::refused) {
            end_session(session);
            return;
        }
        if (check == frame_check::incomplete) {
            keep_partial(session, frame, available);
            return;
        }
        cursor.position = static_cast<uint16_t>(cursor.position + frame[0]);
        const frame_outcome outcome = hand_on(frame, session, bytes + cursor.position,
                                              static_cast<uint16_t>(cursor.count - cursor.position));
        if (outcome == frame_outcome::refused) end_session(session);
        if (outcome != frame_outcome::handled) return;
    }
}

} // namespace

void link_receive(const uint8_t *bytes, link_session &session, uint16_t count) {
    ZELKTCP_CHECK_RULE(in_reader_context(), reader_logic_rule);
    link_trace_hex("IP>", bytes, count);
    cut_frames(bytes, session, count);
}

int64_t link_held_until(const link_session &session) {
    ZELKTCP_CHECK_RULE(in_reader_context(), reader_logic_rule);
    return session.held_count != 0 ? session.held_until : 0;
}

void link_release_held(link_session &session) {
    ZELKTCP_CHECK_RULE(in_reader_context(), reader_logic_rule);
    if (session.held_count == 0) return;
    uint8_t held[sizeof session.held];
    const uint16_t count = session.held_count;
    const uint8_t frame = session.held_frame;
    const bool duplicate = session.held_duplicate;
    std::memcpy(held, session.held, count);
    session.held_count = 0;
    if (session.active.load() == 0) return;
    for (int handled = 0; handled < (duplicate ? 2 : 1); ++handled) {
        if (!dispatch_frame(held, session)) {
            end_session(session);
            return;
        }
    }
    cut_frames(held + frame, session, static_cast<uint16_t>(count - frame));
}

uint16_t link_next_outbound(uint8_t *out, link_session &session) {
    ZELKTCP_CHECK_RULE(in_reader_context(), reader_logic_rule);
    link_block block;
    if (!queue_peek(working_set.outbound_queue, block)) return 0;
    link_block clear = block;
    const bool data_block = block_kind_of(block.type) == kind_i_block;
    if (data_block && session.state == link_secure) {
        if (!secure_block(session, block)) return 0;
    } else if (data_block && secure_only() && session.active.load() != 0) {
        // Under the secure-only policy no data leaves in the clear: while an authentication is under way,
        // tag events and replies wait at the head of the queue for the secured session (the answers of
        // the authentication are queued ahead of them). On a connection that has ended they are framed
        // only to be discarded.
        return 0;
    } else if (block.length > frame_payload_limit) {
        link_trace("IP<bad format\n");
        return 0;
    }
    block.type |= block_direction_bit;
    const auto length = static_cast<uint16_t>(block.length + frame_header_size);
    out[0] = static_cast<uint8_t>(length);
    out[1] = block.type;
    std::memcpy(out + frame_header_size, block.payload, block.length);
    link_trace_hex("IP<", out, length);
    // The block tap sees the block with the type it has on the wire and its payload in the clear, as it
    // sees the host's blocks; not a block framed only to be discarded with its ended connection.
    if (session.active.load() != 0) {
        clear.type = block.type;
        tap_block(ZELKTCP_TO_HOST, clear);
    }
    return length;
}
