/*
 * Brings a host and a reader to an open session in steps: connect takes the reader's HELO, and
 * connect_plain and connect_secure build on it, finish the handshake and then poll the reader's
 * status until its link state matches.
 */
#include "support/host_session.h"

#include <thread>

#include "zelktcp/zelktcp_rdr_simul.h"

namespace {

constexpr int link_state_plain = 4;
constexpr int link_state_secure = 5;

// The HELO-OK gets no answer: the session is open once the reader has handled it, which only its
// status tells.
bool wait_link_state(int reader, int state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        ZelkTcp_ReaderStatus status{};
        ZelkTcp_GetReaderStatus(static_cast<unsigned char>(reader), &status);
        if (status.link_state == state && status.host_present == 1) return true;
        // Checked after the status, so even a late thread gets one look before the wait gives up.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

void host_session_test::connect(zelktcp_host::connection &conn, int reader) {
    ASSERT_EQ(zelktcp_host::open_connection(conn, "127.0.0.1", port_of(static_cast<uint8_t>(reader))),
              zelktcp_host::status::ok)
        << conn.error;
    ASSERT_EQ(zelktcp_host::receive_helo(conn), zelktcp_host::status::ok) << conn.error;
}

void host_session_test::connect_plain(zelktcp_host::connection &conn, int reader) {
    // A fatal assertion only leaves the function it stands in. Without this wrapper a failed
    // connect would return here and the handshake would run on a connection that never received
    // its HELO.
    ASSERT_NO_FATAL_FAILURE(connect(conn, reader));
    ASSERT_EQ(zelktcp_host::start_plain_session(conn), zelktcp_host::status::ok) << conn.error;
    ASSERT_TRUE(wait_link_state(reader, link_state_plain)) << "the reader did not open the plain session";
}

void host_session_test::connect_secure(zelktcp_host::connection &conn, uint8_t key_number,
                                       const zelktcp_host::aes_key &key, int reader) {
    ASSERT_NO_FATAL_FAILURE(connect(conn, reader));
    ASSERT_EQ(zelktcp_host::authenticate(conn, key_number, key), zelktcp_host::status::ok) << conn.error;
    ASSERT_TRUE(wait_link_state(reader, link_state_secure)) << "the reader did not open the secure session";
}
