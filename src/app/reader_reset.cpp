#include "app/reader_reset.h"

#include "app/reader_context.h"
#include "net/block_queue.h"

void reader_reboot() {
    queue_drain(working_set.outbound_queue);
    queue_drain(working_set.inbound_queue);
    working_set.output_bit = 0;
    working_set.host_link_state = host_absent;
    working_set.supervision = supervision_timer{};
    working_set.reset_pending = 0;
}
