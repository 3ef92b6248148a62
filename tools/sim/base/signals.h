// SIGINT and SIGTERM as readable events: they are blocked in every thread and delivered through a
// descriptor, so that the console and the main thread handle them between their steps, never inside a
// signal handler.
#pragma once

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it starts afterwards (call before
// the library starts its threads), and returns a descriptor that becomes readable when one is pending;
// -1 on failure.
int signals_open();

// Waits at most `timeout_ms` milliseconds (negative: without limit) for SIGINT or SIGTERM; true when one
// arrived, and it is then consumed.
bool signals_wait(int signal_fd, int timeout_ms);
