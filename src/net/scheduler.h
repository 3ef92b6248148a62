// The scheduler thread: drives every enabled reader and is the only sender on the host connections.
#pragma once

struct reader_slot;

// Thread entry point (argument unused): passes over the enabled readers until the readers are stopped.
void scheduler_thread(void *);

// Ends the scheduler's current sleep early; the pass in progress is still finished.
void scheduler_wake();

// Lets a new scheduler thread sleep again after scheduler_wake.
void scheduler_rearm();

// Sends at most one frame from the loaded reader's outbound_queue; true when a frame was sent.
bool send_outbound(reader_slot &slot);
