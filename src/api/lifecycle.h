// Starting, stopping and releasing the readers.
#pragma once

#include "platform/rule_check.h"

// Starts every enabled reader and the scheduler; false (readers stopped) when any part fails.
bool readers_start();

// Clears the started flag and ends every host connection under the lock; the threads end by themselves.
bool readers_stop();

// Waits for the threads of an earlier start to end and frees what they used: listening sockets, queues.
// Only while stopped and never on a library thread; so that nothing still reads the reader table while
// it is changed.
void readers_release();

#ifdef ZELKTCP_RULE_CHECKS
// True while the readers are stopped and the threads of the last start have ended, so that nothing reads
// what the stopped-state exports change.
[[nodiscard]] bool readers_at_rest();

// The rule the stopped-state exports check with readers_at_rest.
constexpr char stopped_settings_rule[] = "ports, reader IDs, callbacks, keys and policy change only while "
                                         "the readers are stopped and their threads have ended";
#endif

// Stops if started, releases everything, closes the listeners' wake pipe, and gives standard output a
// bounded time to take the console lines still waiting, however blocked it is.
void library_shutdown();

// Once per process, at the first initialisation or start: registers the end of the process, which ends the
// readers' threads and the console's writer. Registered after the library's own statics were built, so it
// runs before any of them could be destroyed.
void end_at_exit_register();
