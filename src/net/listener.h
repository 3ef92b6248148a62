// Per-reader TCP listener: accepts one host connection at a time and runs its receive loop.
#pragma once
#include <cstdint>

#include "platform/socket.h"

struct reader_slot;

// Ends every listener's wait on its listening socket once signalled (readers stopped).
extern wake_pipe listener_wake;

// Opens the reader's listening socket on `port`; port 0, or a port that cannot be bound when
// `any_port_will_do`, takes one the system chooses, written to `port`. False on failure.
bool listen_socket_open(uint16_t &port, bool any_port_will_do, platform_socket &listen_socket);

// Thread entry point of a reader's listener; its argument is the reader_slot. Returns when the readers
// are stopped (or its listening socket fails) and closes the listening socket.
void listener_thread(void *slot);
