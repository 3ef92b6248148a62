/*
 * Writes pcapng captures block by block and can rewrite the last packet to add a comment to it.
 * The put functions append numbers, options and tags to a byte vector, the block builders wrap the
 * result, and write_all sends it to the file and flushes it. pcapng_open comes first, then
 * pcapng_add_interface, whose number the packets carry. pcapng_write_pdu remembers the position,
 * time and bytes of its packet, from which pcapng_comment_last builds it again. A failed write
 * closes the file, after which pcapng_write_pdu does nothing and returns true.
 */
#include "pcapng_capture.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// Block types and option codes of the pcapng format.
constexpr uint32_t block_section_header = 0x0A0D0D0A;
constexpr uint32_t block_interface = 0x00000001;
constexpr uint32_t block_enhanced_packet = 0x00000006;
constexpr uint32_t byte_order_magic = 0x1A2B3C4D;
constexpr uint16_t option_end = 0;
constexpr uint16_t option_comment = 1;
constexpr uint16_t option_if_name = 2;
constexpr uint16_t option_if_description = 3;
constexpr uint16_t option_epb_flags = 2;
constexpr uint32_t flags_inbound = 1;
constexpr uint32_t flags_outbound = 2;
constexpr uint32_t snapshot_length = 0; // no limit
// All ones says that the length is not given, so the header need not be rewritten as packets are
// added.
constexpr uint64_t section_length_unknown = ~uint64_t{0};

// Exported-PDU tags (Wireshark's exported_pdu.h); tag and length are 16-bit big-endian, unlike the file.
constexpr uint16_t tag_end = 0;
constexpr uint16_t tag_dissector_name = 12;
constexpr uint16_t tag_ipv4_source = 20;
constexpr uint16_t tag_ipv4_destination = 21;
constexpr uint16_t tag_port_type = 24;
constexpr uint16_t tag_source_port = 25;
constexpr uint16_t tag_destination_port = 26;
constexpr uint32_t port_type_tcp = 2;

// The file is written in the machine's byte order, which the section header's magic tells the reader.
template <typename T> void put(capture_bytes &out, T value) {
    uint8_t raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    out.insert(out.end(), raw, raw + sizeof(T));
}

void put_be16(capture_bytes &out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void put_be32(capture_bytes &out, uint32_t value) {
    put_be16(out, static_cast<uint16_t>(value >> 16));
    put_be16(out, static_cast<uint16_t>(value));
}

// Counts from the start of out, so whatever out holds must itself begin on a 4-byte boundary in
// the file.
void pad_to_4(capture_bytes &out) {
    while (out.size() % 4 != 0)
        out.push_back(0);
}

void put_option(capture_bytes &out, uint16_t code, std::span<const uint8_t> value) {
    put(out, code);
    // The length leaves out the padding, unlike in put_text_tag: "RDR03" is stored with length 5
    // and 3 zero bytes after it, 12 bytes with the code and length.
    put(out, static_cast<uint16_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    pad_to_4(out);
}

void put_text_option(capture_bytes &out, uint16_t code, const std::string &text) {
    put_option(out, code, {reinterpret_cast<const uint8_t *>(text.data()), text.size()});
}

void put_end_option(capture_bytes &out) {
    put(out, option_end);
    put(out, uint16_t{0});
}

// Wraps `body` in a block of `type`: type, total length, body, total length.
capture_bytes whole_block(uint32_t type, const capture_bytes &body) {
    // The 12 bytes are the type and the two length fields. The section header's body has 20 bytes,
    // so its total is 32. The body must already be padded to a multiple of 4, since nothing is
    // padded here.
    const auto total = static_cast<uint32_t>(body.size() + 12);
    capture_bytes out;
    put(out, type);
    put(out, total);
    out.insert(out.end(), body.begin(), body.end());
    put(out, total);
    return out;
}

void put_text_tag(capture_bytes &out, uint16_t tag, const std::string &text) {
    capture_bytes value(text.begin(), text.end());
    // The padding comes before the length is taken, so the length counts it: "zelktcp" gives 8 and
    // "zelktcp.clear" gives 16.
    pad_to_4(value);
    put_be16(out, tag);
    put_be16(out, static_cast<uint16_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

void put_address_tag(capture_bytes &out, uint16_t tag, const std::array<uint8_t, 4> &address) {
    put_be16(out, tag);
    put_be16(out, static_cast<uint16_t>(address.size()));
    out.insert(out.end(), address.begin(), address.end());
}

void put_number_tag(capture_bytes &out, uint16_t tag, uint32_t value) {
    put_be16(out, tag);
    put_be16(out, sizeof value);
    put_be32(out, value);
}

// Writes and flushes `block`; a failure closes the file, with `error` saying "FILE: `what`: REASON".
bool write_all(pcapng_capture &capture, const capture_bytes &block, std::string &error,
               const char *what = "capture ended") {
    // fwrite may only fill the stream's buffer, so an error such as a full disk can first show in
    // fflush.
    if (std::fwrite(block.data(), 1, block.size(), capture.file) == block.size() &&
        std::fflush(capture.file) == 0)
        return true;
    // The reason is read from errno before pcapng_close, whose fclose could change it.
    error = capture.path + ": " + what + ": " + std::strerror(errno);
    pcapng_close(capture);
    return false;
}

} // namespace

capture_bytes pcapng_section_header_block() {
    capture_bytes body;
    put(body, byte_order_magic);
    put(body, uint16_t{1}); // major version
    put(body, uint16_t{0}); // minor version
    put(body, section_length_unknown);
    put_end_option(body);
    return whole_block(block_section_header, body);
}

capture_bytes pcapng_interface_block(const std::string &name, const std::string &description) {
    capture_bytes body;
    put(body, linktype_upper_pdu);
    put(body, uint16_t{0}); // reserved
    put(body, snapshot_length);
    put_text_option(body, option_if_name, name);
    put_text_option(body, option_if_description, description);
    put_end_option(body);
    return whole_block(block_interface, body);
}

capture_bytes pcapng_packet_block(uint32_t interface, uint64_t microseconds, bool inbound,
                                  std::span<const uint8_t> data, const std::string &comment) {
    capture_bytes body;
    put(body, interface);
    // The high half of the time goes first whatever the machine's byte order. The interface blocks
    // give no time resolution, so readers assume the format's default of microseconds.
    put(body, static_cast<uint32_t>(microseconds >> 32));
    put(body, static_cast<uint32_t>(microseconds));
    put(body, static_cast<uint32_t>(data.size())); // captured
    put(body, static_cast<uint32_t>(data.size())); // on the wire
    body.insert(body.end(), data.begin(), data.end());
    pad_to_4(body);
    if (!comment.empty()) put_text_option(body, option_comment, comment);
    capture_bytes flags;
    put(flags, inbound ? flags_inbound : flags_outbound);
    put_option(body, option_epb_flags, flags);
    put_end_option(body);
    return whole_block(block_enhanced_packet, body);
}

// Each tag fills a multiple of 4 bytes, so the PDU after them starts aligned. For "zelktcp" they
// take 56 bytes: 12 for the name, 16 for the addresses, 24 for the three numbers and 4 for the
// end.
capture_bytes exported_pdu_tags(const std::string &dissector, const capture_ends &ends) {
    capture_bytes out;
    put_text_tag(out, tag_dissector_name, dissector);
    put_address_tag(out, tag_ipv4_source, ends.source_address);
    put_address_tag(out, tag_ipv4_destination, ends.destination_address);
    put_number_tag(out, tag_port_type, port_type_tcp);
    put_number_tag(out, tag_source_port, ends.source_port);
    put_number_tag(out, tag_destination_port, ends.destination_port);
    put_be16(out, tag_end);
    put_be16(out, 0);
    return out;
}

bool pcapng_open(pcapng_capture &capture, const std::string &path, std::string &error) {
    // A capture already running ends here, even when the new file then cannot be created.
    pcapng_close(capture);
    capture.path = path;
    // "e" is the C library's close-on-exec flag, which keeps the file from being inherited by
    // programs that this process starts.
    capture.file = std::fopen(path.c_str(), "wbe");
    if (capture.file == nullptr) {
        error = path + ": cannot be created: " + std::strerror(errno);
        return false;
    }
    capture.interfaces = 0;
    capture.last_offset = -1;
    return write_all(capture, pcapng_section_header_block(), error, "cannot be written");
}

bool pcapng_add_interface(pcapng_capture &capture, const std::string &name, const std::string &description,
                          uint32_t &interface, std::string &error) {
    if (capture.file == nullptr ||
        !write_all(capture, pcapng_interface_block(name, description), error, "cannot be written"))
        return false;
    // Counted only after the block is written, so that the numbers match the order of the
    // interface blocks in the file.
    interface = capture.interfaces++;
    return true;
}

bool pcapng_write_pdu(pcapng_capture &capture, uint32_t interface, bool inbound, const std::string &dissector,
                      const capture_ends &ends, std::span<const uint8_t> pdu, const std::string &comment,
                      std::string &error) {
    if (capture.file == nullptr) return true;
    capture_bytes data = exported_pdu_tags(dissector, ends);
    data.insert(data.end(), pdu.begin(), pdu.end());
    const uint64_t now = capture_now_microseconds();
    // Taken before the write, this is where the new block starts. Should ftell fail, its -1 also
    // makes pcapng_comment_last refuse.
    const long offset = std::ftell(capture.file);
    if (!write_all(capture, pcapng_packet_block(interface, now, inbound, data, comment), error)) return false;
    // The packet is remembered only after it has been written whole.
    capture.last_offset = offset;
    capture.last_interface = interface;
    capture.last_inbound = inbound;
    capture.last_microseconds = now;
    capture.last_data = std::move(data);
    capture.last_comment = comment;
    return true;
}

bool pcapng_comment_last(pcapng_capture &capture, uint32_t interface, bool inbound,
                         const std::string &comment, std::string &error) {
    // Returning here leaves error untouched, which tells "another packet came last" from a failed
    // write.
    if (capture.file == nullptr || capture.last_offset < 0 || capture.last_interface != interface ||
        capture.last_inbound != inbound)
        return false;
    // Comments add up: "a" followed by "b" gives "a; b".
    const std::string joined = capture.last_comment.empty() ? comment : capture.last_comment + "; " + comment;
    // The longer block replaces the last one, which nothing follows.
    if (std::fseek(capture.file, capture.last_offset, SEEK_SET) != 0) {
        error = capture.path + ": capture ended: " + std::strerror(errno);
        pcapng_close(capture);
        return false;
    }
    // The packet keeps its first time and data. As it is the last block, the file position is
    // again at the end after the write, ready for the next packet. last_offset stays valid because
    // the block's start has not moved, so a further comment can follow.
    if (!write_all(
            capture,
            pcapng_packet_block(interface, capture.last_microseconds, inbound, capture.last_data, joined),
            error))
        return false;
    capture.last_comment = joined;
    return true;
}

void pcapng_close(pcapng_capture &capture) {
    if (capture.file != nullptr) std::fclose(capture.file);
    capture.file = nullptr;
    // Without an offset no comment can be placed until a packet is written to the next file.
    capture.last_offset = -1;
}

uint64_t capture_now_microseconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}
