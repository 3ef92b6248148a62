// Per-reader TCP listener: accepts one host connection at a time and runs its receive loop.
#pragma once
#include <cstdint>

#include "platform/socket.h"

struct reader_slot;

// Ends every listener's wait on its listening socket once signalled (readers stopped).
extern wake_pipe listener_wake;

// Opens the reader's listening socket on `port`; false on failure.
bool listen_socket_open(uint16_t port, platform_socket &listen_socket);

// Thread entry point of a reader's listener; its argument is the reader_slot. Returns when the readers
// are stopped (or its listening socket fails) and closes the listening socket.
void listener_thread(void *slot);
