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

// The local port a socket is bound to, 0 when it cannot be read.
uint16_t socket_local_port(platform_socket socket);

// Waits until `socket` is readable, at most `timeout_ms` (negative: no limit), however many signals
// interrupt the wait. When `wake` is not no_socket, its readability ends the wait with wait_result::woken.
wait_result socket_wait_readable(platform_socket socket, int timeout_ms, platform_socket wake);

// True once `fd` takes a write without blocking, or is in a state (error, hang-up, not open) in which a
// write fails at once; false when it has not within `timeout_ms` (0: just looks), however many signals
// interrupt the wait. A pipe that polls writable has a free page, so a write of PIPE_BUF bytes or fewer
// into it does not block.
bool fd_wait_writable(int fd, int timeout_ms);

// True when no write to `fd` can wait for a reader: a regular file or the null device. A pipe, a socket or
// a terminal (which a user may pause) is false.
bool fd_writes_never_wait(int fd);

// Accepts one connection, sending without delay; the client's address (4 bytes, network order) and port
// (host order).
platform_socket socket_accept(platform_socket listener, uint8_t address[4], uint16_t &port);

// Receives at most `capacity` bytes; the count, 0 on orderly close, -1 on error.
long socket_receive(platform_socket socket, uint8_t *buffer, size_t capacity);

// Sends what the socket takes of `length` bytes at once, without waiting and never raising SIGPIPE: the
// count, 0 when it takes nothing now, -1 on error.
long socket_send_now(platform_socket socket, const uint8_t *data, size_t length);

// Ends both directions, waking every thread that waits on the socket; the fd stays open.
void socket_shutdown(platform_socket socket);

// Makes the close of the socket a reset (RST) instead of an orderly close, and wakes every thread that
// waits on it without sending anything; the fd stays open.
void socket_reset_at_close(platform_socket socket);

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
