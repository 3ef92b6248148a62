/*
 * Wraps the POSIX socket and pipe calls so that callers get a count, a flag or a wait_result
 * instead of errno. Both waits run through one poll loop that resumes after signals; accept,
 * receive and send retry on them too. Shutdown and reset wake a waiting thread but leave the
 * descriptor open, so its owner still has to close it. The wake pipe ends a wait from another
 * side: its read end is polled beside the socket and stays readable until drained.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

// Milliseconds left until `deadline` for a poll, rounded up so a wait never ends before its deadline;
// 0 once it has passed.
int milliseconds_left(clock_type::time_point deadline) {
    // With 0.3 ms left this gives 1; truncation would give 0 and make the last wait a mere look.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// poll that keeps its limit across signals: an interrupted wait goes on for what is left of it, so a
// process whose signals reach library threads still sees its waits end. Negative `timeout_ms`: no limit.
int poll_within(pollfd *watched, nfds_t count, int timeout_ms) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    // Only an interrupted poll computes a new wait: a 100 ms limit interrupted after 40 ms goes on
    // with 60. Without a limit the deadline is never used.
    for (int wait_ms = timeout_ms;; wait_ms = timeout_ms < 0 ? -1 : milliseconds_left(deadline)) {
        const int ready = poll(watched, count, wait_ms);
        if (ready >= 0 || errno != EINTR) return ready;
    }
}

} // namespace

platform_socket socket_listen(uint16_t port) {
    const platform_socket listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return no_socket;
    const int reuse = 1;
    // Lets a restart bind the port again while old connections linger in TIME_WAIT.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, SOMAXCONN) != 0) {
        close(listener);
        return no_socket;
    }
    return listener;
}

uint16_t socket_local_port(platform_socket socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

wait_result socket_wait_readable(platform_socket socket, int timeout_ms, platform_socket wake) {
    pollfd watched[2] = {{socket, POLLIN, 0}, {wake, POLLIN, 0}};
    const nfds_t count = wake == no_socket ? 1 : 2;
    const int ready = poll_within(watched, count, timeout_ms);
    if (ready < 0) return wait_result::failed;
    if (ready == 0) return wait_result::timed_out;
    // Tested before the socket, so a stop wins even when a connection is pending.
    if (count == 2 && watched[1].revents != 0) return wait_result::woken;
    if (watched[0].revents & POLLNVAL) return wait_result::failed;
    // A hang-up or socket error also ends up here; the caller's next receive or accept then
    // reports it.
    return wait_result::readable;
}

bool fd_wait_writable(int fd, int timeout_ms) {
    // poll skips negative descriptors and would only time out, whereas a write to one fails at
    // once.
    if (fd < 0) return true;
    pollfd watched = {fd, POLLOUT, 0};
    return poll_within(&watched, 1, timeout_ms) > 0;
}

bool fd_writes_never_wait(int fd) {
    // The null device's numbers on Linux.
    constexpr unsigned null_major = 1;
    constexpr unsigned null_minor = 3;
    struct stat output {};
    if (fd < 0 || fstat(fd, &output) != 0) return false;
    if (S_ISREG(output.st_mode)) return true;
    return S_ISCHR(output.st_mode) && major(output.st_rdev) == null_major &&
           minor(output.st_rdev) == null_minor;
}

platform_socket socket_accept(platform_socket listener, uint8_t address[4], uint16_t &port) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    platform_socket accepted;
    do {
        accepted = accept4(listener, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    if (accepted < 0) return no_socket;
    // Each frame leaves when the scheduler sends it: without this, a frame sent while the host has not yet
    // acknowledged the previous one waits for the host's delayed acknowledgement (about 40 ms), longer than
    // a pass with few readers.
    const int no_delay = 1;
    setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    const uint32_t host_order = ntohl(peer.sin_addr.s_addr);
    address[0] = static_cast<uint8_t>(host_order >> 24);
    address[1] = static_cast<uint8_t>(host_order >> 16);
    address[2] = static_cast<uint8_t>(host_order >> 8);
    address[3] = static_cast<uint8_t>(host_order);
    port = ntohs(peer.sin_port);
    return accepted;
}

long socket_receive(platform_socket socket, uint8_t *buffer, size_t capacity) {
    for (;;) {
        const ssize_t count = recv(socket, buffer, capacity, 0);
        if (count < 0 && errno == EINTR) continue;
        return count;
    }
}

long socket_send_now(platform_socket socket, const uint8_t *data, size_t length) {
    for (;;) {
        // MSG_DONTWAIT covers this call alone, so receives on the same socket still block. The
        // count may be less than length.
        const ssize_t sent = send(socket, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) return sent;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

void socket_shutdown(platform_socket socket) {
    if (socket != no_socket) shutdown(socket, SHUT_RDWR);
}

void socket_reset_at_close(platform_socket socket) {
    if (socket == no_socket) return;
    // Linger on with zero seconds: close discards unsent data and sends the RST.
    const linger abort_at_close = {1, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort_at_close, sizeof abort_at_close);
    // Only the reading side, because shutting down the writing side would send a FIN first.
    shutdown(socket, SHUT_RD);
}

void socket_close(platform_socket socket) {
    if (socket != no_socket) close(socket);
}

bool wake_open(wake_pipe &pipe) {
    int ends[2];
    // Non-blocking ends let wake_clear stop at an empty pipe and keep wake_signal from blocking on
    // a full one.
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        pipe.read_end = pipe.write_end = no_socket;
        return false;
    }
    pipe.read_end = ends[0];
    pipe.write_end = ends[1];
    return true;
}

void wake_signal(wake_pipe &pipe) {
    const uint8_t byte = 1;
    if (pipe.write_end != no_socket) {
        // A failed write to a full pipe loses nothing, as the read end is already readable.
        [[maybe_unused]] const ssize_t written = write(pipe.write_end, &byte, 1);
    }
}

void wake_clear(wake_pipe &pipe) {
    uint8_t drained[64];
    if (pipe.read_end == no_socket) return;
    // Takes out the bytes of all earlier signals, since one left behind would end the next wait at
    // once.
    while (read(pipe.read_end, drained, sizeof drained) > 0) {}
}

void wake_close(wake_pipe &pipe) {
    socket_close(pipe.read_end);
    socket_close(pipe.write_end);
    // Makes a second close, or a late signal or clear, do nothing instead of touching a reused
    // descriptor.
    pipe.read_end = pipe.write_end = no_socket;
}
