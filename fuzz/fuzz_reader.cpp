/*
 * Drives one reader slot without sockets or threads of its own: begin builds the slot's state,
 * receive and the scheduler pass feed and advance it, take_outbound plays the host's side, and end
 * frees the queues. The state lives in global tables, so inputs run one after another, each
 * between its own begin and end. Functions that touch working_set first open a reader_scope for
 * the slot.
 */
#include "fuzz_reader.h"

#include <cstdio>

#include "app/reader_reset.h"
#include "app/supervision.h"
#include "core/block_queue.h"
#include "core/context_switch.h"
#include "core/reader_table.h"
#include "link/frame_codec.h"
#include "link/session.h"
#include "platform/counter.h"
#include "trace/console.h"

namespace {

constexpr uint8_t fuzz_reader_index = 0;

void ignore_led(int, int, int, int) {}
void ignore_buzzer(int, int) {}

void discard_console() {
    static bool discarded = false;
    if (discarded) return;
    // The flag is set only on success, so a failed reopening is tried again at the next input.
    discarded = std::freopen("/dev/null", "w", stdout) != nullptr;
}

} // namespace

link_session &fuzz_session() {
    return reader_table[fuzz_reader_index].session;
}

void fuzz_reader_begin(uint16_t trace) {
    discard_console();
    // Clearing comes first, because the port, queues and session set below live in the state it
    // resets.
    reader_table_clear();
    counter_frequency = counter_frequency_read();
    trace_flags = trace;
    callbacks = library_callbacks{nullptr, nullptr, ignore_led, ignore_buzzer};
    reader_slot &slot = reader_table[fuzz_reader_index];
    slot.port = 1;
    reader_scope scope(fuzz_reader_index);
    working_set.outbound_queue = queue_create(outbound_capacity);
    working_set.inbound_queue = queue_create(inbound_capacity);
    working_set.host_link_state = host_present;
    session_reset(slot.session);
    // fuzz_receive ignores its bytes while this is 0.
    slot.session.active.store(1);
    link_on_connect(slot.session);
}

void fuzz_reader_end() {
    reader_scope scope(fuzz_reader_index);
    queue_destroy(working_set.outbound_queue);
    queue_destroy(working_set.inbound_queue);
    working_set.outbound_queue = nullptr;
    working_set.inbound_queue = nullptr;
}

void fuzz_receive(const uint8_t *bytes, size_t count) {
    link_session &session = fuzz_session();
    if (session.active.load() == 0 || count == 0) return;
    reader_scope scope(fuzz_reader_index);
    // The count is narrowed to 16 bits, so one call can carry at most 65535 bytes.
    link_receive(bytes, session, static_cast<uint16_t>(count));
}

void fuzz_scheduler_pass() {
    reader_scope scope(fuzz_reader_index);
    reader_tick();
    // Checked after the tick, so a reset that the tick asks for is carried out in the same pass.
    if (working_set.reset_pending != 0) {
        reader_reboot();
        session_end(fuzz_session());
    }
    uint8_t frame[255];
    link_block sent;
    // The built frame is discarded; the block leaves the queue only when a frame was produced, and
    // otherwise waits for a later pass.
    if (link_next_outbound(frame, fuzz_session()) != 0) queue_pop(working_set.outbound_queue, sent);
}

bool fuzz_take_outbound(link_block &block) {
    reader_scope scope(fuzz_reader_index);
    return queue_pop(working_set.outbound_queue, block);
}
