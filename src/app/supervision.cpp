#include "app/supervision.h"

#include <algorithm>

#include "app/indication.h"
#include "app/tlv_commands.h"
#include "core/block_queue.h"
#include "core/context_switch.h"
#include "core/link_block.h"
#include "core/reader_context.h"
#include "platform/counter.h"
#include "platform/timing.h"

namespace {

// Clears the timer, then arms it `milliseconds` after a counter reading taken now, after any indication.
void arm_deadline(uint32_t milliseconds) {
    working_set.supervision = supervision_timer{};
    working_set.supervision.deadline = counter_read() + ms_to_ticks(milliseconds, counter_frequency);
    working_set.supervision.armed = 1;
}

bool host_counts_active(uint8_t state) {
    return state > host_absent && state <= host_present;
}

} // namespace

void supervision_rearm() {
    ZELKTCP_CHECK_RULE(in_reader_context(), reader_logic_rule);
    if (working_set.host_link_state < host_present) {
        working_set.host_link_state = host_present;
        indicate_host_present();
    }
    arm_deadline(timing.host_deadline_ms);
}

bool supervision_deadline_passed(int64_t now) {
    if (working_set.supervision.armed == 0) return true;
    return now > working_set.supervision.deadline;
}

void supervision_host_gone() {
    ZELKTCP_CHECK_RULE(in_reader_context(), reader_logic_rule);
    if (working_set.host_link_state == host_absent) return;
    working_set.host_link_state = host_absent;
    indicate_host_lost();
}

void reader_tick() {
    ZELKTCP_CHECK_RULE(in_reader_context(), reader_logic_rule);
    link_block block;
    if (queue_pop(working_set.inbound_queue, block)) {
        const uint8_t kind = block_kind_of(block.type);
        if (kind == kind_i_block || kind == kind_is_block) {
            // The record never holds more than its capacity, whatever its length byte claims.
            const uint8_t length = std::min(block.length, block_payload_capacity);
            tlv_execute(block.payload, length, block.admin);
        }
        return;
    }
    if (!supervision_deadline_passed(counter_read())) return;
    if (host_counts_active(working_set.host_link_state)) working_set.host_link_state = host_absent;
    indicate_host_lost();
    arm_deadline(timing.retry_interval_ms);
}
