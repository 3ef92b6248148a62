// The system's range of ephemeral ports, from which the kernel gives client sockets their local port. A
// client that keeps retrying a port of this range while nothing listens there can be given that very port
// as its own and connect to itself, and then holds it.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct port_range {
    uint16_t first;
    uint16_t last; // first <= last
};

// Linux's default range, used when the system's setting cannot be read.
constexpr port_range default_ephemeral_ports{32768, 60999};

// Parses the text of /proc/sys/net/ipv4/ip_local_port_range: two ports separated by blanks
// ("32768\t60999\n"), the first not above the second. False, `range` unchanged, for anything else.
bool parse_port_range(std::string_view text, port_range &range);

// The range that /proc/sys/net/ipv4/ip_local_port_range gives, or default_ephemeral_ports.
port_range ephemeral_ports();

// An enabled reader and its port.
struct reader_port {
    int reader;
    uint16_t port;
};

// The warning (without the program's name and the line end) for the readers whose port lies in `range`,
// one line however many they are: "port 40003 of reader 2 is in ...", or with several "ports
// 40001-40064 of readers 0-63 are in ...", ports and readers joined into ranges; "" when there is none.
std::string ephemeral_ports_warning(std::span<const reader_port> readers, port_range range);
