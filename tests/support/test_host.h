// A raw TCP host on 127.0.0.1 for the tests of the exports, the listener and the scheduler: plain POSIX
// sockets, every wait bounded by a deadline; the library initialised for it, and the lines the readers
// write about its connections.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/hex_text.h"
#include "support/library_fixture.h"

class test_host {
  public:
    test_host() = default;
    ~test_host();
    test_host(const test_host &) = delete;
    test_host &operator=(const test_host &) = delete;

    // Connects to 127.0.0.1:`port`; false when the connection is refused or not made within the deadline.
    bool connect_to(uint16_t port, milliseconds timeout = test_deadline);
    // Sends every byte; false on error.
    bool send_bytes(const std::vector<uint8_t> &bytes);
    // One reader frame: its length byte (counting the whole frame), then the rest. Empty when the frame
    // is not complete within the timeout or the connection ends first.
    std::vector<uint8_t> receive_frame(milliseconds timeout = test_deadline);
    // True once the reader has closed the connection (end of stream or reset) within the timeout; bytes
    // that arrive first are discarded.
    bool wait_closed(milliseconds timeout = test_deadline);
    // True when no byte waits to be read at this moment and the connection is still open.
    bool nothing_pending();
    // Closes the connection in an orderly way.
    void close_link();
    // Closes the connection with a reset instead of an orderly close.
    void reset_link();
    // The host's own TCP port, as the reader names it in its connection lines.
    uint16_t local_port() const;

  private:
    // Reads exactly `count` bytes before `deadline`; false on time-out, close or error.
    bool read_exact(uint8_t *out, size_t count, std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
};

// The library initialised afresh for each test with on_connect and on_disconnect recorded.
class raw_host_test : public library_test {
  protected:
    void SetUp() override;
};

// The lines of a reader's connections in console `text`, in order and without their line feed: every
// "RDRNN:" line and "CBNN:" callback mark of reader `reader`, except the scheduler's sending lines
// ("H>R", "Sending"), whose place among the listener's lines depends on thread timing.
std::vector<std::string> connection_lines(const std::string &text, uint8_t reader);

// The lines "New connection" and "End of connection" of one accepted socket, as the reader writes them.
std::string peer_line(uint8_t reader, const char *what, int socket, uint16_t client_port);

// The socket number in a reader's first "New connection" line of `text`, or -1.
int connection_socket(const std::string &text, uint8_t reader);
