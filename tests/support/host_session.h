// Readers of the real library on 127.0.0.1 with the host library as the peer: connecting a host, and
// opening a plain or a secure session.
#pragma once
#include <cstdint>
#include <string>

#include <zelktcp/host.h>

#include "support/hex_text.h"
#include "support/library_fixture.h"

class host_session_test : public library_test {
  protected:
    // Connects a host to `reader` and receives its HELO.
    void connect(zelktcp_host::connection &conn, int reader = 0);
    // connect, then the plain HELO-OK, returning once the reader has opened the session.
    void connect_plain(zelktcp_host::connection &conn, int reader = 0);
    // connect, then the authentication with `key_number` and `key`, returning once the reader is secure.
    void connect_secure(zelktcp_host::connection &conn, uint8_t key_number, const zelktcp_host::aes_key &key,
                        int reader = 0);
};
