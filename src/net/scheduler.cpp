#include "net/scheduler.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "app/reader_reset.h"
#include "app/supervision.h"
#include "core/block_queue.h"
#include "core/context_switch.h"
#include "core/reader_table.h"
#include "core/taps.h"
#include "link/frame_codec.h"
#include "link/frame_faults.h"
#include "net/listener.h"
#include "platform/counter.h"
#include "platform/timing.h"
#include "trace/console.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uint16_t frame_buffer_size = 255;

struct sleep_parts {
    std::mutex mutex;
    std::condition_variable wake;
    bool cancelled = false;
};

// The scheduler's sleep, which a stop cuts short. Never destroyed: a process may end with the scheduler
// still asleep on it, and destroying a condition variable that a thread waits on blocks for good.
union lasting_sleep {
    sleep_parts parts;
    lasting_sleep() : parts() {}
    ~lasting_sleep() {}
    lasting_sleep(const lasting_sleep &) = delete;
    lasting_sleep &operator=(const lasting_sleep &) = delete;
};

lasting_sleep sleep_state;

// Sleeps until `deadline`. Deadlines continue from step to step, so the schedule does not drift by the
// platform's oversleep; a step that is already late restarts the schedule from now instead of
// catching up with shorter sleeps.
void sleep_until_step(clock_type::time_point &deadline) {
    const auto step = std::chrono::milliseconds(timing.scheduler_step_ms);
    deadline += step;
    const auto now = clock_type::now();
    if (deadline < now) deadline = now + step;
    sleep_parts &sleep = sleep_state.parts;
    std::unique_lock<std::mutex> lock(sleep.mutex);
    sleep.wake.wait_until(lock, deadline, [] { return sleep_state.parts.cancelled; });
}

// A reset command asked for a reboot: the connection ends (its listener is woken and closes it) and the
// reader starts again from empty queues.
void reboot_if_reset(reader_slot &slot) {
    if (!reader_reboot_if_reset()) return;
    session_end(slot.session);
    socket_shutdown(slot.host_socket.load());
}

void visit_reader(reader_slot &slot) {
    {
        reader_scope scope(slot.index);
        reader_tick();
        reboot_if_reset(slot);
        send_outbound(slot);
    }
    slot.visits.fetch_add(1);
    slot.visits.notify_all();
}

} // namespace

void scheduler_wake() {
    sleep_parts &sleep = sleep_state.parts;
    std::lock_guard<std::mutex> guard(sleep.mutex);
    sleep.cancelled = true;
    sleep.wake.notify_all();
}

void scheduler_rearm() {
    sleep_parts &sleep = sleep_state.parts;
    std::lock_guard<std::mutex> guard(sleep.mutex);
    sleep.cancelled = false;
}

void scheduler_thread(void *) {
    clock_type::time_point deadline = clock_type::now();
    while (readers_started.load() != 0) {
        sleep_until_step(deadline);
        for (reader_slot &slot : reader_table) {
            if (slot.port == 0) continue;
            visit_reader(slot);
            sleep_until_step(deadline);
        }
    }
}

namespace {

// The send failed or the host took nothing for too long: the session ends, and the socket is shut down so
// that its listener ends the connection now rather than at the host's next bytes.
void send_failed(reader_slot &slot) {
    console_line("RDR%02d:Send failed (maybe the client has closed the link?)\n", slot.index);
    slot.session.active.store(0);
    slot.unsent_count = 0;
    socket_shutdown(slot.host_socket.load());
}

// The whole frame of the head block has gone, or a fault dropped it as if it had: the block leaves the
// queue.
bool frame_sent() {
    if (trace_on(trace_link)) trace_text("IP:Ack\n");
    link_block sent;
    queue_pop(working_set.outbound_queue, sent);
    return true;
}

int64_t ticks_of(uint32_t milliseconds) {
    return ms_to_ticks(milliseconds, counter_frequency);
}

// Sends what the socket takes of the waiting bytes now, one byte at a time for a sliced frame; what it
// does not take waits in the slot for the next visits, so a host that does not read holds up no other
// reader. Ends the connection once the host has taken nothing for the send limit.
bool send_unsent(reader_slot &slot) {
    if (slot.session.active.load() == 0) {
        slot.unsent_count = 0;
        link_block dropped;
        queue_pop(working_set.outbound_queue, dropped);
        return false;
    }
    const int64_t now = counter_read();
    if (now < slot.unsent_not_before) return false;
    while (slot.unsent_count != 0) {
        const uint16_t piece = slot.unsent_sliced ? 1 : slot.unsent_count;
        const long sent = socket_send_now(slot.host_socket.load(), slot.unsent + slot.unsent_from, piece);
        if (sent < 0) {
            send_failed(slot);
            return false;
        }
        if (sent == 0) break;
        working_set.counters.bytes_to_host += static_cast<unsigned long long>(sent);
        slot.unsent_from = static_cast<uint16_t>(slot.unsent_from + sent);
        slot.unsent_count = static_cast<uint16_t>(slot.unsent_count - sent);
        slot.unsent_since = now;
        if (slot.unsent_sliced && slot.unsent_gap > 0) {
            slot.unsent_not_before = now + slot.unsent_gap;
            break;
        }
    }
    if (slot.unsent_count == 0) {
        working_set.counters.frames_to_host += slot.unsent_frames;
        return frame_sent();
    }
    if (now - slot.unsent_since > ticks_of(timing.send_limit_ms)) send_failed(slot);
    return false;
}

// Hands a built frame to the wire as its reader's faults leave it.
bool send_frame(reader_slot &slot, uint8_t *frame, uint16_t length) {
    const fault_effects effects = link_faults_to_host(slot.session, frame, length);
    if (effects.drop) return frame_sent();
    if (effects.close || effects.reset) return false;
    slot.unsent_frames = effects.duplicate ? 2 : 1;
    for (uint8_t copy = 0; copy < slot.unsent_frames; ++copy) {
        std::memcpy(slot.unsent + copy * length, frame, length);
        tap_frame(ZELKTCP_TO_HOST, frame, length);
    }
    slot.unsent_from = 0;
    slot.unsent_count = static_cast<uint16_t>(slot.unsent_frames * length);
    slot.unsent_sliced = effects.slice;
    slot.unsent_gap = ticks_of(effects.slice_gap_ms);
    slot.unsent_not_before = counter_read() + ticks_of(effects.delay_ms);
    slot.unsent_since = slot.unsent_not_before;
    return send_unsent(slot);
}

} // namespace

bool send_outbound(reader_slot &slot) {
    if (slot.unsent_count != 0) return send_unsent(slot);
    if (queue_is_empty(working_set.outbound_queue)) return false;
    uint8_t frame[frame_buffer_size];
    const uint16_t length = link_next_outbound(frame, slot.session);
    // A block held back (data waiting for an authentication to end) is reported once, not every pass.
    if (length == 0) {
        if (!slot.hold_reported) console_line("RDR%02d:Nothing to send\n", slot.index);
        slot.hold_reported = true;
        return false;
    }
    slot.hold_reported = false;
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "RDR%02d:H>R ", slot.index);
    console_hex_line(prefix, frame, length);
    if (slot.session.active.load() == 0) {
        console_line("RDR%02d:Not active\n", slot.index);
        link_block dropped;
        queue_pop(working_set.outbound_queue, dropped);
        return false;
    }
    console_line("RDR%02d:Sending\n", slot.index);
    return send_frame(slot, frame, length);
}
