// IPv4 TCP sockets over POSIX.
#pragma once
#include <cstddef>
#include <cstdint>

using platform_socket = int;
constexpr platform_socket no_socket = -1;

// Outcome of a wait for readability.
enum class wait_result { readable, timed_out, woken, failed };

// Opens a listening IPv4 TCP socket on 0.0.0.0:`port` with address reuse and the largest backlog;
// no_socket on failure (nothing left open).
platform_socket socket_listen(uint16_t port);

// Waits until `socket` is readable, at most `timeout_ms` (negative: no limit), however many signals
// interrupt the wait. When `wake` is not no_socket, its readability ends the wait with wait_result::woken.
wait_result socket_wait_readable(platform_socket socket, int timeout_ms, platform_socket wake);

// True once `fd` takes a write without blocking, or is in a state (error, hang-up, not open) in which a
// write fails at once; false when it has not within `timeout_ms` (0: just looks), however many signals
// interrupt the wait. A pipe that polls writable has a free page, so a write of PIPE_BUF bytes or fewer
// into it does not block.
bool fd_wait_writable(int fd, int timeout_ms);

// How long a send may wait for a host that does not read: the scheduler sends with the library lock held,
// so a host that stops reading may hold up every reader for as long as a send waits, but never for good.
constexpr int send_limit_ms = 5000;

// Accepts one connection, sending without delay; the client's address (4 bytes, network order) and port
// (host order).
platform_socket socket_accept(platform_socket listener, uint8_t address[4], uint16_t &port);

// Receives at most `capacity` bytes; the count, 0 on orderly close, -1 on error.
long socket_receive(platform_socket socket, uint8_t *buffer, size_t capacity);

// Sends every byte within send_limit_ms, never raising SIGPIPE; false on error, on a zero-byte send or
// when the host has not taken them all in time. A length of 0 sends nothing.
bool socket_send_all(platform_socket socket, const uint8_t *data, size_t length);

// Ends both directions, waking every thread that waits on the socket; the fd stays open.
void socket_shutdown(platform_socket socket);

// Closes the socket; no_socket is ignored.
void socket_close(platform_socket socket);

// A pipe whose read end becomes readable once wake_signal was called: it ends waits of other threads.
struct wake_pipe {
    platform_socket read_end;
    platform_socket write_end;
};

bool wake_open(wake_pipe &pipe);
void wake_signal(wake_pipe &pipe);
void wake_clear(wake_pipe &pipe);
void wake_close(wake_pipe &pipe);
