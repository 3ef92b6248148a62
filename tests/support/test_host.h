// A raw TCP host on 127.0.0.1 for the spine tests: plain POSIX sockets, every wait bounded by a deadline.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

using std::chrono::milliseconds;

// How long a test waits for something the library is expected to do; only reached when it fails.
constexpr milliseconds test_deadline{10000};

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

// Bytes as upper-case hex pairs without separators, the way the reader writes them.
std::string hex_of(const std::vector<uint8_t> &bytes);
