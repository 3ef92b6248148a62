// Runs the real library in the test process: initialised afresh for each test and shut down after it,
// standard output captured, on_connect and on_disconnect recorded, timing and trace switches restored.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/console_capture.h"
#include "support/test_host.h"
#include "zelktcp/zelktcp_rdr_simul.h"

class spine_test : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Enables `reader` on a port that is free at the moment; the port, or 0 when enabling failed.
    uint16_t enable_on_free_port(uint8_t reader);
    // Starts the readers. A chosen port that another program took before the start fails it; the
    // enabled readers then move to other free ports and the start is tried again, a few times.
    bool start_on_free_ports();
    // The port reader `reader` is enabled on, 0 when disabled.
    static uint16_t port_of(uint8_t reader);
    // Everything written to standard output before this call, since the last clear_console.
    std::string console_text();
    // Leaves what was captured so far out of console_text and the waits; a failing test still shows it.
    void clear_console();
    // Gives standard output back for the rest of the test, so that capturing it allocates nothing more.
    void end_console_capture() { console_.reset(); }
    // Waits until standard output holds `text`; true when it appeared in time.
    bool wait_console(const std::string &text, milliseconds timeout = test_deadline);
    // Waits until standard output holds `text` `count` times.
    bool wait_console_count(const std::string &text, size_t count, milliseconds timeout = test_deadline);

  private:
    // Writes a sync line and waits until the capture holds it, so that everything written before has
    // arrived too; the raw captured text, ending before the sync line.
    std::string captured_until_sync();
    std::unique_ptr<console_capture> console_;
    size_t console_start_ = 0; // position in the raw captured text
    unsigned syncs_ = 0;
};

// The on_connect and on_disconnect calls so far, oldest first, as "connect NN" and "disconnect NN". Each
// call also writes "CBNN:on_connect" or "CBNN:on_disconnect" to standard output, so that its place among
// the console lines can be checked.
std::vector<std::string> connection_events();
// Waits until `count` connection callbacks have been made.
bool wait_connection_events(size_t count, milliseconds timeout = test_deadline);
// The recording callbacks, for a test that sets the callbacks itself.
void record_connect(int reader);
void record_disconnect(int reader);

// The lines of a reader's connections in console `text`, in order and without their line feed: every
// "RDRNN:" line and "CBNN:" callback mark of reader `reader`, except the scheduler's sending lines
// ("H>R", "Sending"), whose place among the listener's lines depends on thread timing.
std::vector<std::string> connection_lines(const std::string &text, uint8_t reader);

// The lines "New connection" and "End of connection" of one accepted socket, as the reader writes them.
std::string peer_line(uint8_t reader, const char *what, int socket, uint16_t client_port);

// The socket number in a reader's first "New connection" line of `text`, or -1.
int connection_socket(const std::string &text, uint8_t reader);

// Occurrences of `needle` in `text`.
size_t count_of(const std::string &text, const std::string &needle);
