// Reset of one reader, as a reboot of its firmware.
#pragma once

// Empties the loaded reader's queues and clears output_bit, host_link_state, the supervision timer and
// reset_pending; configuration registers and reader_id are kept.
void reader_reboot();
