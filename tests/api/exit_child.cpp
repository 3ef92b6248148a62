// A program that embeds the library through its public header only: it starts 64 readers, connects a
// host to each, and ends with the readers still started, by returning from main or by exit(3).
// Built twice: linked with the library, and loading it with dlopen (ZELKTCP_LIBRARY_PATH).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef ZELKTCP_LIBRARY_PATH
#include <dlfcn.h>
#endif

#include "zelktcp/zelktcp_rdr_simul.h"

namespace {

constexpr int reader_count = ZELKTCP_MAX_READERS;
constexpr int helo_length = 8;
constexpr int helo_wait_ms = 5000;

struct library_entries {
    int (*init)();
    int (*enable_on_free_port)(unsigned char);
    int (*start)();
    int (*status)(unsigned char, ZelkTcp_ReaderStatus *);
    void *handle; // the dlopen handle, or null when linked
};

bool load_entries(library_entries &entries) {
#ifdef ZELKTCP_LIBRARY_PATH
    entries.handle = dlopen(ZELKTCP_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (entries.handle == nullptr) return false;
    entries.init = reinterpret_cast<int (*)()>(dlsym(entries.handle, "ZelkTcp_InitReaderLibrary"));
    entries.enable_on_free_port =
        reinterpret_cast<int (*)(unsigned char)>(dlsym(entries.handle, "ZelkTcp_EnableReaderOnFreePort"));
    entries.start = reinterpret_cast<int (*)()>(dlsym(entries.handle, "ZelkTcp_ReadersStart"));
    entries.status = reinterpret_cast<int (*)(unsigned char, ZelkTcp_ReaderStatus *)>(
        dlsym(entries.handle, "ZelkTcp_GetReaderStatus"));
    return entries.init != nullptr && entries.enable_on_free_port != nullptr && entries.start != nullptr &&
           entries.status != nullptr;
#else
    entries = {ZelkTcp_InitReaderLibrary, ZelkTcp_EnableReaderOnFreePort, ZelkTcp_ReadersStart,
               ZelkTcp_GetReaderStatus, nullptr};
    return true;
#endif
}

// Starts every reader on a port the system chooses and reads the ports back.
bool start_readers(const library_entries &entries, unsigned short ports[reader_count]) {
    if (entries.init() != 1) return false;
    for (int reader = 0; reader < reader_count; ++reader) {
        if (entries.enable_on_free_port(static_cast<unsigned char>(reader)) != 1) return false;
    }
    if (entries.start() != 1) return false;
    for (int reader = 0; reader < reader_count; ++reader) {
        ZelkTcp_ReaderStatus status{};
        if (entries.status(static_cast<unsigned char>(reader), &status) != 1 || status.port == 0)
            return false;
        ports[reader] = status.port;
    }
    return true;
}

// A host connected to the reader on `port`, or -1.
int connect_host(unsigned short port) {
    const int host = socket(AF_INET, SOCK_STREAM, 0);
    if (host < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(host, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) return -1;
    return host;
}

// Reads the reader's HELO, so the connection is being served.
bool receive_helo(int host) {
    unsigned char helo[helo_length];
    int received = 0;
    while (received < helo_length) {
        pollfd watched = {host, POLLIN, 0};
        if (poll(&watched, 1, helo_wait_ms) <= 0) return false;
        const ssize_t count = recv(host, helo + received, sizeof helo - received, 0);
        if (count <= 0) return false;
        received += static_cast<int>(count);
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    const std::string ending = argc > 1 ? argv[1] : "";
    library_entries entries{};
    if (!load_entries(entries)) return 10;
    unsigned short ports[reader_count];
    if (!start_readers(entries, ports)) return 11;
    int hosts[reader_count];
    for (int reader = 0; reader < reader_count; ++reader) {
        hosts[reader] = connect_host(ports[reader]);
        if (hosts[reader] < 0) return 12;
    }
    for (int host : hosts) {
        if (!receive_helo(host)) return 13;
    }
    std::fprintf(stderr, "readers started, hosts connected\n");
    if (ending == "exit") std::exit(3);
    return 0;
}
