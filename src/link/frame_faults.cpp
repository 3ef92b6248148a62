/*
 * Both directions share one path: the loaded reader's fault state picks the effects for a frame,
 * which either end the session, alter the frame or leave it as it is. The effects go back to the
 * caller, which carries out the rest.
 */
#include "link/frame_faults.h"

#include "core/block_queue.h"
#include "core/context_switch.h"
#include "core/reader_context.h"
#include "core/reader_table.h"
#include "platform/socket.h"
#include "zelktcp/zelktcp_rdr_simul.h"

namespace {

// A fault closes (FIN) or resets (RST) the connection instead of passing the frame on: the session ends
// without a refusal, and the listener, woken, ends the connection.
void end_by_fault(link_session &session, bool reset) {
    session_end(session);
    const platform_socket socket = reader_table[current_reader].host_socket.load();
    if (reset) {
        socket_reset_at_close(socket);
    } else {
        socket_shutdown(socket);
    }
}

fault_effects apply(link_session &session, int direction, uint8_t *frame, uint16_t length) {
    const fault_effects effects = fault_apply(reader_table[current_reader].faults, direction, frame[1],
                                              current_reader, working_set.counters.faults_applied);
    // A close or reset takes precedence, so the frame's bytes then stay unaltered.
    if (effects.close || effects.reset) {
        end_by_fault(session, effects.reset);
    } else if (effects.corrupt) {
        // Inverting every bit guarantees a change, 0x9C becoming 0x63. With a 3-byte payload,
        // length is 5 and frame[4] changes; with none, length is 2 and the type byte does.
        frame[length - 1] = static_cast<uint8_t>(~frame[length - 1]);
    }
    return effects;
}

} // namespace

fault_effects link_faults_from_host(link_session &session, uint8_t *frame) {
    return apply(session, ZELKTCP_TO_READER, frame, frame[0]);
}

fault_effects link_faults_to_host(link_session &session, uint8_t *frame, uint16_t length) {
    ZELKTCP_CHECK_RULE(in_reader_context(), reader_logic_rule);
    const fault_effects effects = apply(session, ZELKTCP_TO_HOST, frame, length);
    // Framing left this block at the head of the queue, so without the pop it would remain queued
    // after its connection ended.
    if (effects.close || effects.reset) {
        link_block dropped;
        queue_pop(working_set.outbound_queue, dropped);
    }
    return effects;
}
