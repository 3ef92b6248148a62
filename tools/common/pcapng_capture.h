// Capture files in pcapng, written as frames pass: a section header, one interface per reader (or per host
// connection), and for each frame an enhanced packet holding an exported PDU that names the dissector and
// carries the IPv4 addresses and TCP ports of the two ends. Every packet is flushed as it is written, so a
// file cut short by a crash or a kill reads up to its last whole packet.
#pragma once
#include <array>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>
#include <vector>

using capture_bytes = std::vector<uint8_t>;

// Link type of every interface: exported PDUs, each naming the dissector that decodes it.
constexpr uint16_t linktype_upper_pdu = 252;
// Dissector names of the exported PDUs: a frame as on the wire; a secured block's type byte and payload in
// the clear.
constexpr char capture_frame_dissector[] = "zelktcp";
constexpr char capture_clear_dissector[] = "zelktcp.clear";
constexpr char capture_clear_comment[] = "cleartext of the secured block";

// The two ends of a TCP connection, addresses in network order.
struct capture_ends {
    std::array<uint8_t, 4> source_address{};
    std::array<uint8_t, 4> destination_address{};
    uint16_t source_port = 0;
    uint16_t destination_port = 0;
};

// Block builders, whole blocks with both length fields; exposed for the tests.
capture_bytes pcapng_section_header_block();
capture_bytes pcapng_interface_block(const std::string &name, const std::string &description);
// An enhanced packet on interface `interface` at `microseconds` since the epoch; epb_flags inbound or
// outbound; opt_comment when `comment` is not empty.
capture_bytes pcapng_packet_block(uint32_t interface, uint64_t microseconds, bool inbound,
                                  std::span<const uint8_t> data, const std::string &comment);
// The exported-PDU tags before the PDU: dissector name, IPv4 source and destination, port type TCP, source
// and destination port, end of options.
capture_bytes exported_pdu_tags(const std::string &dissector, const capture_ends &ends);

// One capture file being written. `lock` guards every field, and the functions below are called with it
// held: the writers are library threads and the console. `last_block` is the last packet written, kept so
// that a comment learnt just after it (a fault acted on a frame already tapped) can still be added to it.
struct pcapng_capture {
    std::mutex lock;
    std::FILE *file = nullptr;
    uint32_t interfaces = 0;
    long last_offset = -1;
    uint32_t last_interface = 0;
    bool last_inbound = false;
    uint64_t last_microseconds = 0;
    capture_bytes last_data;
    std::string last_comment;
    std::string path;
};

// Creates (or empties) `path` and writes the section header. False with `error` ("FILE: cannot be
// created: REASON") when it cannot.
[[nodiscard]] bool pcapng_open(pcapng_capture &capture, const std::string &path, std::string &error);

// Adds an interface; its number, counted from 0, names it in later packets. False with `error` when the
// write fails (the file is closed then).
[[nodiscard]] bool pcapng_add_interface(pcapng_capture &capture, const std::string &name,
                                        const std::string &description, uint32_t &interface,
                                        std::string &error);

// Writes one packet: the exported-PDU tags for `dissector` and `ends`, then `pdu`. False when the write
// fails (the file is closed then, and error says why); true without writing when no file is open.
[[nodiscard]] bool pcapng_write_pdu(pcapng_capture &capture, uint32_t interface, bool inbound,
                                    const std::string &dissector, const capture_ends &ends,
                                    std::span<const uint8_t> pdu, const std::string &comment,
                                    std::string &error);

// Adds `comment` to the last packet written when it was on `interface` in that direction, by writing it
// again in its place. False when the last packet is another one (nothing written then) or the write fails
// (error says why).
[[nodiscard]] bool pcapng_comment_last(pcapng_capture &capture, uint32_t interface, bool inbound,
                                       const std::string &comment, std::string &error);

// Closes the file; nothing when none is open.
void pcapng_close(pcapng_capture &capture);

// Microseconds since the epoch, now.
uint64_t capture_now_microseconds();
