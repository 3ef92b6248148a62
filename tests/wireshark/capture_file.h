// Classic pcap files written by the tests, for tshark to read back through the dissector: TCP connections
// between a host and a reader as raw IPv4 packets, and exported PDUs that name a dissector.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

constexpr uint32_t linktype_raw_ipv4 = 101;
constexpr uint32_t linktype_upper_pdu = 252;

// One capture file being built: its link type and its packets, in order. Packet i (from 0) is tshark's
// frame.number i + 1.
struct capture_file {
    uint32_t link_type = linktype_raw_ipv4;
    std::vector<bytes> packets;
};

// One TCP segment's payload and its sender.
struct tcp_segment {
    bool from_reader;
    bytes data;
};

// Appends one connection from 127.0.0.1:`host_port` to the reader at 127.0.0.2:`reader_port`: the three-way
// handshake, then one packet for each segment, with sequence and acknowledgement numbers that follow the
// bytes sent. IP and TCP checksums are left 0. Returns the frame number of each segment's packet.
std::vector<int> capture_add_connection(capture_file &capture, uint16_t host_port, uint16_t reader_port,
                                        const std::vector<tcp_segment> &segments);

// Appends one exported PDU for the dissector called `dissector`. Returns its frame number.
int capture_add_exported_pdu(capture_file &capture, const std::string &dissector, const bytes &pdu);

// Writes the capture to `path`; false when the file cannot be written.
[[nodiscard]] bool capture_write(const capture_file &capture, const std::string &path);
