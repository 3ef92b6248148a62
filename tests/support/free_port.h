// Picks TCP ports for readers in tests that run in parallel.
#pragma once
#include <cstdint>

// A port on 127.0.0.1 that nothing listens on at the moment of the call (the kernel's choice).
uint16_t free_tcp_port();
