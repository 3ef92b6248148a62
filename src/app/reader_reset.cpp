#include "app/reader_reset.h"

#include "core/block_queue.h"
#include "core/context_switch.h"
#include "core/reader_context.h"

void reader_reboot() {
    queue_drain(working_set.outbound_queue);
    queue_drain(working_set.inbound_queue);
    working_set.output_bit = 0;
    working_set.host_link_state = host_absent;
    working_set.supervision = supervision_timer{};
    working_set.reset_pending = 0;
}

bool reader_reboot_if_reset() {
    ZELKTCP_CHECK_RULE(in_reader_context(), reader_logic_rule);
    if (working_set.reset_pending == 0) return false;
    reader_reboot();
    return true;
}
