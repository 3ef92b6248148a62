#include "support/free_port.h"

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Below the kernel's ephemeral range (32768 and up by default), so that no client socket of a test
// running in parallel takes the port between this probe and the reader's bind.
constexpr uint16_t first_port = 20000;
constexpr uint16_t last_port = 32000;

} // namespace

bool tcp_port_free(uint16_t port) {
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    if (probe < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    const bool free = bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(probe);
    return free;
}

uint16_t free_tcp_port() {
    // Each test program starts from its own random point and walks on, so parallel programs rarely meet.
    static std::atomic<uint32_t> next{std::random_device{}() % (last_port - first_port)};
    for (;;) {
        const auto port = static_cast<uint16_t>(first_port + next.fetch_add(1) % (last_port - first_port));
        if (tcp_port_free(port)) return port;
    }
}
