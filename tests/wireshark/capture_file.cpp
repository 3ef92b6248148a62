/*
 * Builds packets in memory and writes them out as one classic pcap file. The add functions append
 * whole packets and take each frame number from the packet count right after the append, so the
 * numbers hold as long as packets are added at the end and none is removed. The fields inside
 * packets are big-endian, the file and record headers little-endian. The link type covers the
 * whole file and is not set here: the caller chooses it to match the kind of packets added.
 */
#include "capture_file.h"

#include <fstream>

namespace {

// Stored little-endian, as D4 C3 B2 A1. A reader learns from it the byte order of the headers and
// that the time stamps count seconds and microseconds.
constexpr uint32_t pcap_magic = 0xA1B2C3D4;
constexpr uint16_t pcap_version_major = 2;
constexpr uint16_t pcap_version_minor = 4;
constexpr uint32_t pcap_snapshot_length = 65535;

// Version 4 in the high nibble and 5 words of 4 bytes in the low one: a 20-byte header without
// options, which must agree with ipv4_header_size.
constexpr uint8_t ipv4_version_and_header_words = 0x45;
constexpr uint16_t ipv4_dont_fragment = 0x4000;
constexpr uint8_t ipv4_time_to_live = 64;
constexpr uint8_t ipv4_protocol_tcp = 6;
constexpr size_t ipv4_header_size = 20;
constexpr uint8_t host_address[4] = {127, 0, 0, 1};
constexpr uint8_t reader_address[4] = {127, 0, 0, 2};

constexpr size_t tcp_header_size = 20;
constexpr uint8_t tcp_header_words = tcp_header_size / 4;
constexpr uint8_t tcp_syn = 0x02;
constexpr uint8_t tcp_psh = 0x08;
constexpr uint8_t tcp_ack = 0x10;
constexpr uint16_t tcp_window = 65535;
constexpr uint32_t host_first_sequence = 1000;
constexpr uint32_t reader_first_sequence = 5000;

constexpr uint16_t exported_pdu_tag_end = 0;
constexpr uint16_t exported_pdu_tag_dissector_name = 12;
constexpr size_t exported_pdu_tag_alignment = 4;

void store16_be(bytes &out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// High half first: 1000, 0x3E8, becomes 00 00 03 E8.
void store32_be(bytes &out, uint32_t value) {
    store16_be(out, static_cast<uint16_t>(value >> 16));
    store16_be(out, static_cast<uint16_t>(value));
}

void store16_le(bytes &out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void store32_le(bytes &out, uint32_t value) {
    store16_le(out, static_cast<uint16_t>(value));
    store16_le(out, static_cast<uint16_t>(value >> 16));
}

// Where each side of a connection stands: its next sequence number.
struct tcp_side {
    // Points at one of the 4-byte constants above; tcp_packet copies exactly 4 bytes from it.
    const uint8_t *address;
    uint16_t port;
    uint32_t sequence;
};

bytes tcp_packet(const tcp_side &from, const tcp_side &to, uint8_t flags, const bytes &payload) {
    bytes packet;
    packet.push_back(ipv4_version_and_header_words);
    packet.push_back(0); // type of service
    // The length counts both headers: a payload of 10 bytes gives 50. The field has 16 bits, so a
    // payload may have at most 65495 bytes.
    store16_be(packet, static_cast<uint16_t>(ipv4_header_size + tcp_header_size + payload.size()));
    store16_be(packet, 0); // identification
    store16_be(packet, ipv4_dont_fragment);
    packet.push_back(ipv4_time_to_live);
    packet.push_back(ipv4_protocol_tcp);
    store16_be(packet, 0); // header checksum, not checked
    packet.insert(packet.end(), from.address, from.address + 4);
    packet.insert(packet.end(), to.address, to.address + 4);

    store16_be(packet, from.port);
    store16_be(packet, to.port);
    store32_be(packet, from.sequence);
    // The acknowledgement names the next byte expected from the other side, which is that side's
    // current sequence number. The first SYN carries no ACK flag and gets 0.
    store32_be(packet, (flags & tcp_ack) != 0 ? to.sequence : 0);
    // The header length in words sits in the high nibble: 5 becomes 0x50.
    packet.push_back(static_cast<uint8_t>(tcp_header_words << 4));
    packet.push_back(flags);
    store16_be(packet, tcp_window);
    store16_be(packet, 0); // checksum, not checked
    store16_be(packet, 0); // urgent pointer
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

} // namespace

std::vector<int> capture_add_connection(capture_file &capture, uint16_t host_port, uint16_t reader_port,
                                        const std::vector<tcp_segment> &segments) {
    tcp_side host{host_address, host_port, host_first_sequence};
    tcp_side reader{reader_address, reader_port, reader_first_sequence};
    capture.packets.push_back(tcp_packet(host, reader, tcp_syn, {}));
    ++host.sequence; // a SYN counts as one byte
    capture.packets.push_back(tcp_packet(reader, host, tcp_syn | tcp_ack, {}));
    ++reader.sequence;
    capture.packets.push_back(tcp_packet(host, reader, tcp_ack, {}));

    std::vector<int> frame_numbers;
    for (const auto &segment : segments) {
        // A reference, so that the advance below stays with the side for its next packet. After
        // the handshake the host stands at 1001 and the reader at 5001; a host segment of 10 bytes
        // goes out as 1001, and the reader's next one then acknowledges 1011.
        tcp_side &from = segment.from_reader ? reader : host;
        const tcp_side &to = segment.from_reader ? host : reader;
        capture.packets.push_back(tcp_packet(from, to, tcp_psh | tcp_ack, segment.data));
        from.sequence += static_cast<uint32_t>(segment.data.size());
        // In an empty capture the handshake takes frames 1 to 3, so the first segment is frame 4.
        frame_numbers.push_back(static_cast<int>(capture.packets.size()));
    }
    return frame_numbers;
}

int capture_add_exported_pdu(capture_file &capture, const std::string &dissector, const bytes &pdu) {
    // The name is padded with NULs to a whole number of 4-byte words, and its length counts the padding.
    bytes name(dissector.begin(), dissector.end());
    // Rounds up to the next multiple of 4: 7 characters become 8, and 8 stay 8. resize fills the
    // added bytes with zeros.
    name.resize((name.size() + exported_pdu_tag_alignment - 1) / exported_pdu_tag_alignment *
                exported_pdu_tag_alignment);
    bytes packet;
    store16_be(packet, exported_pdu_tag_dissector_name);
    store16_be(packet, static_cast<uint16_t>(name.size()));
    packet.insert(packet.end(), name.begin(), name.end());
    // The end tag, with length 0, closes the tag list; the bytes after it are the PDU itself.
    store16_be(packet, exported_pdu_tag_end);
    store16_be(packet, 0);
    packet.insert(packet.end(), pdu.begin(), pdu.end());
    capture.packets.push_back(packet);
    return static_cast<int>(capture.packets.size());
}

bool capture_write(const capture_file &capture, const std::string &path) {
    bytes file;
    store32_le(file, pcap_magic);
    store16_le(file, pcap_version_major);
    store16_le(file, pcap_version_minor);
    store32_le(file, 0); // time zone offset
    store32_le(file, 0); // time stamp accuracy
    store32_le(file, pcap_snapshot_length);
    store32_le(file, capture.link_type);
    uint32_t seconds = 0;
    for (const auto &packet : capture.packets) {
        store32_le(file, ++seconds); // one packet a second, so the time stamps are the same on every run
        store32_le(file, 0);
        store32_le(file, static_cast<uint32_t>(packet.size())); // bytes in the file
        store32_le(file, static_cast<uint32_t>(packet.size())); // bytes on the wire
        file.insert(file.end(), packet.begin(), packet.end());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
    // If the file could not be opened, the stream is already in a failed state, the write does
    // nothing and the result is false.
    return static_cast<bool>(out);
}
