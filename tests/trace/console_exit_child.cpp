// A program whose standard output nobody reads: it starts two readers through the public header, connects a
// host to the first and presents tags until the console has dropped lines, then shows that the second
// reader still serves a host, and ends with the readers started: by returning from main, or on SIGTERM
// through ZelkTcp_ShutdownReaderLibrary.
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/free_port.h"
#include "zelktcp/zelktcp_rdr_simul.h"

namespace {

constexpr int helo_length = 8;
constexpr int helo_wait_ms = 5000;
// Each tag writes two lines of about 90 bytes: 4000 tags are far more than the pipe and the buffer hold.
constexpr int tags = 4000;
const char tag_text[] = "@0123456789012345678901234567890123456789012345678901234567890123";

// A host connected to the reader on `port` that has received its HELO, or -1.
int connect_served_host(unsigned short port) {
    const int host = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (host < 0 || connect(host, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) return -1;
    unsigned char helo[helo_length];
    int received = 0;
    while (received < helo_length) {
        pollfd watched = {host, POLLIN, 0};
        if (poll(&watched, 1, helo_wait_ms) <= 0) return -1;
        const ssize_t count = recv(host, helo + received, sizeof helo - received, 0);
        if (count <= 0) return -1;
        received += static_cast<int>(count);
    }
    return host;
}

bool start_readers(unsigned short ports[2]) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (ZelkTcp_InitReaderLibrary() != 1) return false;
        ports[0] = free_tcp_port();
        ports[1] = free_tcp_port();
        if (ZelkTcp_EnableReader(0, ports[0]) != 1 || ZelkTcp_EnableReader(1, ports[1]) != 1) return false;
        if (ZelkTcp_ReadersStart() == 1) return true;
    }
    return false;
}

} // namespace

int main(int argc, char **argv) {
    const std::string ending = argc > 1 ? argv[1] : "";
    // SIGTERM is taken through a signalfd; blocked before the library's threads exist, so theirs too.
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    if (ending == "sigterm" && pthread_sigmask(SIG_BLOCK, &terminate, nullptr) != 0) return 10;
    const int signal_fd = ending == "sigterm" ? signalfd(-1, &terminate, SFD_CLOEXEC) : -1;
    unsigned short ports[2];
    if (!start_readers(ports)) return 11;
    const int first = connect_served_host(ports[0]);
    if (first < 0) return 12;
    for (int tag = 0; tag < tags; ++tag) {
        if (ZelkTcp_ReaderSendTag(0, tag_text) != 1) return 13;
    }
    const int second = connect_served_host(ports[1]);
    if (second < 0) return 14;
    std::fprintf(stderr, "served with standard output blocked\n");
    std::fflush(stderr);
    if (ending == "sigterm") {
        signalfd_siginfo info;
        if (read(signal_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 15;
        ZelkTcp_ShutdownReaderLibrary();
    }
    return 0;
}
