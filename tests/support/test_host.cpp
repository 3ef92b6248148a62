/*
 * Drives one non-blocking TCP socket to the loopback address and picks a reader's lines out of
 * captured console text. Connecting, sending, receiving and waiting for the close turn their
 * timeout into one fixed deadline and sleep in poll until it passes, so partial transfers and
 * interruptions never extend a wait. The calls share a single descriptor, which has to be
 * connected before bytes are sent or read. Connecting again closes the former link first, and the
 * destructor closes the last one.
 */
#include "support/test_host.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as waiting forever. Once the deadline has
// passed the result is 0, so poll still checks the socket once without sleeping.
int remaining_ms(clock_type::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` until `deadline`; the revents, or 0 on time-out.
short wait_events(int fd, short events, clock_type::time_point deadline) {
    for (;;) {
        pollfd watched{fd, events, 0};
        const int ready = poll(&watched, 1, remaining_ms(deadline));
        // A signal restarts the wait with only the time that is left, since the remainder is
        // computed anew on each turn.
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0 ? watched.revents : 0;
    }
}

} // namespace

test_host::~test_host() {
    close_link();
}

bool test_host::connect_to(uint16_t port, milliseconds timeout) {
    close_link();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) return false;
        if ((wait_events(fd_, POLLOUT, clock_type::now() + timeout) & POLLOUT) == 0) return false;
        // A failed connection also makes the socket writable, so only SO_ERROR tells whether the
        // handshake succeeded.
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
    }
    return true;
}

bool test_host::send_bytes(const std::vector<uint8_t> &bytes) {
    size_t done = 0;
    const auto deadline = clock_type::now() + test_deadline;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a connection the reader has closed into an error return; otherwise
        // SIGPIPE could end the whole test process.
        const ssize_t sent = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent > 0) {
            done += static_cast<size_t>(sent);
        } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
            if ((wait_events(fd_, POLLOUT, deadline) & POLLOUT) == 0) return false;
        } else {
            return false;
        }
    }
    return true;
}

bool test_host::read_exact(uint8_t *out, size_t count, clock_type::time_point deadline) {
    size_t done = 0;
    while (done < count) {
        // Hang-up and error count as ready too, so that recv reports the end at once instead of
        // the wait running to its deadline.
        if ((wait_events(fd_, POLLIN, deadline) & (POLLIN | POLLHUP | POLLERR)) == 0) return false;
        const ssize_t got = recv(fd_, out + done, count - done, 0);
        if (got > 0) {
            done += static_cast<size_t>(got);
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            return false;
        }
    }
    return true;
}

std::vector<uint8_t> test_host::receive_frame(milliseconds timeout) {
    const auto deadline = clock_type::now() + timeout;
    uint8_t length = 0;
    // The length byte counts itself: for 5, four more bytes follow; for 1, the frame is complete
    // already. Zero can't be a frame and gives an empty result.
    if (!read_exact(&length, 1, deadline) || length == 0) return {};
    std::vector<uint8_t> frame(length);
    frame[0] = length;
    if (!read_exact(frame.data() + 1, length - 1u, deadline)) return {};
    return frame;
}

bool test_host::wait_closed(milliseconds timeout) {
    const auto deadline = clock_type::now() + timeout;
    uint8_t discarded[256];
    for (;;) {
        if ((wait_events(fd_, POLLIN, deadline) & (POLLIN | POLLHUP | POLLERR)) == 0) return false;
        const ssize_t got = recv(fd_, discarded, sizeof discarded, 0);
        // Received data, EAGAIN and EINTR go round again under the same deadline; end of stream or
        // another error, such as a reset, counts as closed.
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
}

bool test_host::nothing_pending() {
    uint8_t byte = 0;
    // MSG_PEEK leaves a waiting byte in place for receive_frame. End of stream returns 0 rather
    // than EAGAIN, so a closed connection gives false.
    const ssize_t got = recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got < 0 && errno == EAGAIN;
}

void test_host::close_link() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

void test_host::reset_link() {
    if (fd_ < 0) return;
    // Lingering switched on with zero seconds makes close send a reset and drop unsent data; it
    // must be set before the descriptor is closed.
    const linger abortive{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close_link();
}

uint16_t test_host::local_port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

void raw_host_test::SetUp() {
    library_test::SetUp();
    ASSERT_NO_FATAL_FAILURE(init_library(recorded_callbacks::connections));
}

std::vector<std::string> connection_lines(const std::string &text, uint8_t reader) {
    char tag[8];
    std::snprintf(tag, sizeof tag, "%02d:", reader);
    const std::string rdr = std::string("RDR") + tag;
    const std::string mark = std::string("CB") + tag;
    std::vector<std::string> lines;
    size_t position = 0;
    for (;;) {
        const size_t at_rdr = text.find(rdr, position);
        const size_t at_mark = text.find(mark, position);
        // npos is the largest size_t, so the minimum is the nearer match even when one tag is
        // absent, and npos only when both are.
        const size_t start = std::min(at_rdr, at_mark);
        if (start == std::string::npos) break;
        const size_t end = text.find('\n', start);
        // A last line without its line feed may still be growing and is left out.
        if (end == std::string::npos) break;
        std::string line = text.substr(start, end - start);
        position = end + 1;
        // The 4 is the length of "H>R ", so for reader 1 the first ten characters are compared
        // with "RDR01:H>R ". "Sending" is dropped only when it is the whole rest of the line.
        if (line.compare(0, rdr.size() + 4, rdr + "H>R ") == 0 || line == rdr + "Sending") continue;
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string peer_line(uint8_t reader, const char *what, int socket, uint16_t client_port) {
    char line[96];
    std::snprintf(line, sizeof line, "RDR%02d:%s %d (client 127.0.0.1:%u)", reader, what, socket,
                  static_cast<unsigned>(client_port));
    return line;
}

int connection_socket(const std::string &text, uint8_t reader) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "RDR%02d:New connection ", reader);
    const size_t at = text.find(prefix);
    if (at == std::string::npos) return -1;
    int socket = -1;
    // Reading starts just behind the prefix and stops at the first character that is no digit, so
    // "7 (client" gives 7.
    return std::sscanf(text.c_str() + at + std::char_traits<char>::length(prefix), "%d", &socket) == 1
               ? socket
               : -1;
}
