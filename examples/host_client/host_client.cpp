// A small host on the installed host library: connects to a reader, opens a plain session and prints the
// reader's ID and version.
//   zelktcp-host-example 127.0.0.1:4001
#include <cstdio>
#include <string>

#include <zelktcp/host.h>

using namespace zelktcp_host;

int main(int argc, char **argv) {
    std::string host;
    uint16_t port = 0;
    if (argc != 2 || !parse_endpoint(argv[1], host, port)) {
        std::fprintf(stderr, "usage: zelktcp-host-example HOST:PORT\n");
        return 2;
    }
    connection conn;
    data_payload command;
    command_version(command);
    tlv_item reply;
    if (open_connection(conn, host, port) != status::ok || receive_helo(conn) != status::ok ||
        start_plain_session(conn) != status::ok || request(conn, command, tag_version, reply) != status::ok) {
        std::fprintf(stderr, "zelktcp-host-example: %s\n", conn.error.c_str());
        return 1;
    }
    std::printf("reader %s, version %s\n", hex_text(conn.id).c_str(), hex_text(reply.view()).c_str());
    close_connection(conn);
    return 0;
}
