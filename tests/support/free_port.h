// Picks TCP ports for readers in tests that run in parallel.
#pragma once
#include <cstdint>

// True when nothing is bound to `port` on this machine.
bool tcp_port_free(uint16_t port);

// A port that nothing is bound to at the moment of the call, outside the range of client sockets.
uint16_t free_tcp_port();
