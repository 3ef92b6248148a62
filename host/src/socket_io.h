// IPv4 TCP for the host: connect, send and receive, each bounded by a deadline.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <zelktcp/host.h>

namespace zelktcp_host {

using io_clock = std::chrono::steady_clock;

// The deadline `timeout` from now.
io_clock::time_point deadline_after(std::chrono::milliseconds timeout);

// Connects a non-blocking socket to `host`:`port` by `deadline`; `socket` is set on ok, `error` otherwise.
// A connection that met itself (local address and port equal to the peer's) is refused: socket_error.
status io_connect(std::string_view host, uint16_t port, io_clock::time_point deadline, int &socket,
                  std::string &error);

// Sends every byte by `deadline`; a peer that closed or reset gives closed.
status io_send_all(int socket, std::span<const uint8_t> bytes, io_clock::time_point deadline,
                   std::string &error);

// Receives at least one and at most `capacity` bytes by `deadline`, counted in `received`; an orderly close
// or a reset by the peer gives closed.
status io_receive(int socket, uint8_t *buffer, size_t capacity, io_clock::time_point deadline,
                  size_t &received, std::string &error);

// Closes orderly, or with a reset when `reset` is set (SO_LINGER 0). -1 is ignored.
void io_close(int socket, bool reset);

} // namespace zelktcp_host
