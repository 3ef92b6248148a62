// Reset of one reader, as a reboot of its firmware.
#pragma once

// Empties the loaded reader's queues and clears output_bit, host_link_state, the supervision timer and
// reset_pending; configuration registers and reader_id are kept. With the timer cleared, the next tick
// that finds the inbound queue empty indicates host lost at once.
void reader_reboot();

// After the tick: reboots the loaded reader when an accepted reset command asked for it; true when it did,
// so that its connection is ended.
bool reader_reboot_if_reset();
