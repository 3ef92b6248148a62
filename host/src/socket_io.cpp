// IPv4 TCP for the host over POSIX sockets; every wait is a poll bounded by the caller's deadline.
#include "socket_io.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelktcp_host {

namespace {

// Milliseconds left until `deadline` for poll, rounded up so a wait never ends early; 0 once it passed.
int remaining_ms(io_clock::time_point deadline) {
    // With 0.4 ms left this gives 1. Rounding down would give 0 and make wait_for spin through
    // zero-length polls until the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - io_clock::now()).count();
    if (left <= 0) return 0;
    // The cap of 1,073,741,824 ms, about 12 days, keeps the cast within int. A wait cut short by
    // it is resumed by wait_for.
    constexpr long long poll_limit = 1 << 30;
    return static_cast<int>(left < poll_limit ? left : poll_limit);
}

// Waits for `events` on `socket` until `deadline`; ok, timed_out or socket_error.
status wait_for(int socket, short events, io_clock::time_point deadline, std::string &error) {
    // The time left is worked out anew on each round, so interrupted polls do not lengthen the
    // wait.
    for (;;) {
        pollfd entry{socket, events, 0};
        const int ready = poll(&entry, 1, remaining_ms(deadline));
        // An error or hang-up also counts as ready, since poll reports both unasked. The caller's
        // next getsockopt, send or recv then finds out what happened.
        if (ready > 0) return status::ok;
        if (ready == 0) {
            // Only the clock decides a timeout: a poll shortened by the cap in remaining_ms
            // returns 0 as well and must go on.
            if (io_clock::now() >= deadline) return status::timed_out;
            continue;
        }
        if (errno == EINTR) continue;
        error = std::string("poll failed: ") + std::strerror(errno);
        return status::socket_error;
    }
}

// These errors mean that the other side ended the connection, so send and receive report them as
// closed instead of socket_error.
bool peer_gone(int error_number) {
    return error_number == ECONNRESET || error_number == EPIPE || error_number == ECONNABORTED;
}

// Takes the first address found; `address` is written only on success. The AF_INET hint makes that
// entry a sockaddr_in, which is why a copy of this fixed size fits.
bool resolve(std::string_view host, uint16_t port, sockaddr_in &address, std::string &error) {
    // A string_view need not end in a NUL, which getaddrinfo requires.
    const std::string name(host);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int result = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (result != 0 || found == nullptr) {
        error = "cannot resolve " + name + " to an IPv4 address: " + gai_strerror(result);
        return false;
    }
    std::memcpy(&address, found->ai_addr, sizeof address);
    freeaddrinfo(found);
    // getaddrinfo was given no service name, so the port is filled in here, in network byte order.
    address.sin_port = htons(port);
    return true;
}

// True when the socket's local address and port are its peer's: a connect to a port on which nothing
// listens, given that same port as its own from the ephemeral range, meets itself (TCP simultaneous open).
bool connected_to_itself(int fd) {
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t local_size = sizeof local;
    socklen_t peer_size = sizeof peer;
    // If either address cannot be read the answer is false and io_connect keeps the socket; a
    // connection already lost shows up at the next send or receive.
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_size) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_size) != 0)
        return false;
    return local.sin_port == peer.sin_port && local.sin_addr.s_addr == peer.sin_addr.s_addr;
}

} // namespace

// The clock is steady, so setting the system time does not move a deadline. One deadline may be
// passed to several calls to bound them together.
io_clock::time_point deadline_after(std::chrono::milliseconds timeout) {
    return io_clock::now() + timeout;
}

// The caller owns a descriptor only on ok: each failure after the socket is created closes it and
// leaves `socket` as it was.
status io_connect(std::string_view host, uint16_t port, io_clock::time_point deadline, int &socket,
                  std::string &error) {
    sockaddr_in address{};
    if (!resolve(host, port, address, error)) return status::bad_request;
    // Non-blocking from the start, so connect, send and recv return at once and the waiting is
    // left to wait_for.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket failed: ") + std::strerror(errno);
        return status::socket_error;
    }
    // Frames are small and each one is awaited by the other side: send them at once.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    const std::string target = std::string(host) + ":" + std::to_string(port);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        // EINPROGRESS means the handshake is still running; any other error is final.
        if (errno != EINPROGRESS) {
            error = "connect to " + target + " failed: " + std::strerror(errno);
            ::close(fd);
            return status::socket_error;
        }
        // The socket turns writable when the handshake ends, whether it succeeded or failed, so
        // SO_ERROR must be read afterwards.
        const status waited = wait_for(fd, POLLOUT, deadline, error);
        if (waited != status::ok) {
            if (waited == status::timed_out) error = "connect to " + target + " timed out";
            ::close(fd);
            return waited;
        }
        int failure = 0;
        socklen_t size = sizeof failure;
        // If the query itself fails, its own errno stands in, and the one test below covers both
        // cases.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) failure = errno;
        if (failure != 0) {
            error = "connect to " + target + " failed: " + std::strerror(failure);
            ::close(fd);
            return status::socket_error;
        }
    }
    // No reader is at the other end, and the connection would hold the port: as refused as can be.
    if (connected_to_itself(fd)) {
        error = "connect to " + target + " failed: " + std::strerror(ECONNREFUSED) +
                " (the connection met itself: nothing listens there)";
        ::close(fd);
        return status::socket_error;
    }
    socket = fd;
    return status::ok;
}

// One send may take only part of the bytes: of 100, a first call may take 60 and the next starts
// at offset 60 with 40 left. After a failure some bytes may already be on their way, and the count
// is not reported. An empty span gives ok without a send.
status io_send_all(int socket, std::span<const uint8_t> bytes, io_clock::time_point deadline,
                   std::string &error) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE would by
        // default end the process.
        const ssize_t count = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count > 0) {
            sent += static_cast<size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        // The send buffer is full. The deadline is looked at only here, so bytes the system takes
        // at once are sent even after it passed.
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const status waited = wait_for(socket, POLLOUT, deadline, error);
            if (waited == status::timed_out) error = "send timed out";
            if (waited != status::ok) return waited;
            continue;
        }
        if (count < 0 && peer_gone(errno)) {
            error = std::string("the reader ended the connection: ") + std::strerror(errno);
            return status::closed;
        }
        error = std::string("send failed: ") + std::strerror(errno);
        return status::socket_error;
    }
    return status::ok;
}

// Returns with the first bytes that arrive, which may be part of a message or several, since TCP
// keeps no boundaries. `received` is set only on ok.
status io_receive(int socket, uint8_t *buffer, size_t capacity, io_clock::time_point deadline,
                  size_t &received, std::string &error) {
    for (;;) {
        const ssize_t count = ::recv(socket, buffer, capacity, 0);
        if (count > 0) {
            received = static_cast<size_t>(count);
            return status::ok;
        }
        // `capacity` must be above 0: a recv of zero bytes also returns 0 and would be taken for a
        // close.
        if (count == 0) {
            error = "the reader closed the connection";
            return status::closed;
        }
        if (errno == EINTR) continue;
        // Data is tried for before waiting, so bytes already buffered are delivered even when the
        // deadline has passed.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const status waited = wait_for(socket, POLLIN, deadline, error);
            if (waited == status::timed_out) error = "no data from the reader in time";
            if (waited != status::ok) return waited;
            continue;
        }
        if (peer_gone(errno)) {
            error = "the reader reset the connection";
            return status::closed;
        }
        error = std::string("receive failed: ") + std::strerror(errno);
        return status::socket_error;
    }
}

void io_close(int socket, bool reset) {
    if (socket < 0) return;
    if (reset) {
        // Lingering for zero seconds makes close drop unsent data and send a reset, so the option
        // must be set before the close.
        const linger abort_on_close{1, 0};
        setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    }
    ::close(socket);
}

} // namespace zelktcp_host
