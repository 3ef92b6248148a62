/*
 * Writes the traffic that a connection's observer reports into one pcapng file.
 * capture_frames_start opens the file, adds its interface and installs the two callbacks; on_frame
 * and on_clear then both go through write_pdu, which looks up the addresses and writes under the
 * lock. The capture and its interface number are shared by the whole process, so there is one
 * capture at a time.
 */
#include "capture_frames.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "pcapng_capture.h"

namespace {

constexpr uint8_t direction_bit = 0x80;

pcapng_capture capture;
uint32_t interface = 0;

// The connection's two ends, as the socket has them; zero before it is connected.
capture_ends ends_of(const zelktcp_host::connection &conn, bool from_reader) {
    // Zeroed first: a call that fails on an unconnected socket leaves its structure alone, and the
    // zeros then stand for that end.
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t size = sizeof local;
    getsockname(conn.socket, reinterpret_cast<sockaddr *>(&local), &size);
    size = sizeof peer;
    getpeername(conn.socket, reinterpret_cast<sockaddr *>(&peer), &size);
    const sockaddr_in &source = from_reader ? peer : local;
    const sockaddr_in &destination = from_reader ? local : peer;
    capture_ends ends;
    // The address is copied as it stands, in network byte order, while the ports below are turned
    // into host order.
    std::memcpy(ends.source_address.data(), &source.sin_addr.s_addr, ends.source_address.size());
    std::memcpy(ends.destination_address.data(), &destination.sin_addr.s_addr,
                ends.destination_address.size());
    ends.source_port = ntohs(source.sin_port);
    ends.destination_port = ntohs(destination.sin_port);
    return ends;
}

// A full disk ends the capture with one line; the session goes on.
void write_pdu(const zelktcp_host::connection &conn, bool from_reader, const char *dissector,
               std::span<const uint8_t> pdu, const char *comment) {
    const std::scoped_lock guard(capture.lock);
    std::string error;
    if (!pcapng_write_pdu(capture, interface, from_reader, dissector, ends_of(conn, from_reader), pdu,
                          comment, error))
        std::fprintf(stderr, "zelktcp-host: %s\n", error.c_str());
}

void on_frame(const zelktcp_host::connection &conn, bool from_reader, std::span<const uint8_t> frame) {
    write_pdu(conn, from_reader, capture_frame_dissector, frame, "");
}

void on_clear(const zelktcp_host::connection &conn, bool from_reader, uint8_t type,
              std::span<const uint8_t> data) {
    // The type byte goes in front of the data, its top bit giving the direction: type 0x01 from
    // the reader is written as 0x81.
    capture_bytes pdu{static_cast<uint8_t>(from_reader ? type | direction_bit : type)};
    pdu.insert(pdu.end(), data.begin(), data.end());
    write_pdu(conn, from_reader, capture_clear_dissector, pdu, capture_clear_comment);
}

} // namespace

bool capture_frames_start(zelktcp_host::connection &conn, const std::string &path, const std::string &host,
                          uint16_t port, std::string &error) {
    const std::scoped_lock guard(capture.lock);
    if (!pcapng_open(capture, path, error)) return false;
    if (!pcapng_add_interface(capture, "HOST", "zelktcp-host to " + host + ":" + std::to_string(port),
                              interface, error))
        return false;
    // Set last, so that a failure above leaves the observer as it was.
    conn.observer.on_frame = on_frame;
    conn.observer.on_clear = on_clear;
    return true;
}
