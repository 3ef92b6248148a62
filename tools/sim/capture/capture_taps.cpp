#include "capture/capture_taps.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <zelktcp/zelktcp_rdr_simul.h>
#include <zelktcp/zelktcp_wire.h>

#include "base/reader_set.h"
#include "library/library_feeds.h"
#include "pcapng_capture.h"

namespace {

constexpr uint8_t kind_mask = ZELKTCP_TYPE_KIND_MASK;
constexpr uint8_t kind_is_block = ZELKTCP_KIND_IS_BLOCK;
constexpr uint8_t frame_header_size = ZELKTCP_FRAME_HEADER_SIZE;
// The readers listen on every address; their side of a connection shows as the loopback address.
constexpr std::array<uint8_t, 4> reader_address{127, 0, 0, 1};
constexpr int no_interface = -1;

// What the capture knows of one reader. `pending` holds the comments of faults acted on a frame to the
// host that the frame tap has not shown yet.
struct reader_capture {
    int interface = no_interface;
    uint16_t port = 0;
    std::array<uint8_t, 4> host_address{};
    uint16_t host_port = 0;
    std::string pending;
};

// Guarded by capture.lock, like the file.
pcapng_capture capture;
std::array<reader_capture, ZELKTCP_MAX_READERS> readers;

bool valid_reader(int reader) {
    return reader >= 0 && reader < ZELKTCP_MAX_READERS && readers[reader].interface != no_interface;
}

capture_ends ends_of(const reader_capture &reader, bool inbound) {
    capture_ends ends;
    ends.source_address = inbound ? reader.host_address : reader_address;
    ends.destination_address = inbound ? reader_address : reader.host_address;
    ends.source_port = inbound ? reader.host_port : reader.port;
    ends.destination_port = inbound ? reader.port : reader.host_port;
    return ends;
}

// A full disk or a lost file ends the capture with one line; the readers go on.
void write_pdu(reader_capture &reader, bool inbound, const char *dissector, std::span<const uint8_t> pdu,
               const std::string &comment) {
    std::string error;
    if (!pcapng_write_pdu(capture, static_cast<uint32_t>(reader.interface), inbound, dissector,
                          ends_of(reader, inbound), pdu, comment, error)) {
        std::fprintf(stderr, "zelktcp-sim: %s\n", error.c_str());
    }
}

std::string take_pending(reader_capture &reader) {
    std::string comment;
    comment.swap(reader.pending);
    return comment;
}

void add_comment(std::string &comments, const std::string &comment) {
    comments += comments.empty() ? comment : "; " + comment;
}

// Library thread, lock held: copies and writes only.
void capture_frame(int reader_index, int direction, const unsigned char *frame, int length) {
    const std::scoped_lock guard(capture.lock);
    if (capture.file == nullptr || !valid_reader(reader_index) || length < frame_header_size) return;
    reader_capture &reader = readers[reader_index];
    const bool inbound = direction == ZELKTCP_TO_READER;
    write_pdu(reader, inbound, capture_frame_dissector, {frame, static_cast<size_t>(length)},
              inbound ? std::string() : take_pending(reader));
}

// Library thread, lock held. Only secured blocks get their clear text: the tap gives each block the type
// it has on the wire, so an Is-Block either way.
void capture_block(int reader_index, int direction, int block_type, const unsigned char *payload,
                   int length) {
    const std::scoped_lock guard(capture.lock);
    if (capture.file == nullptr || !valid_reader(reader_index) || length < 0) return;
    reader_capture &reader = readers[reader_index];
    const bool inbound = direction == ZELKTCP_TO_READER;
    const uint8_t kind = static_cast<uint8_t>(block_type) & kind_mask;
    if (kind != kind_is_block) return;
    capture_bytes pdu{static_cast<uint8_t>(block_type)};
    pdu.insert(pdu.end(), payload, payload + length);
    write_pdu(reader, inbound, capture_clear_dissector, pdu, capture_clear_comment);
}

bool reader_of_line(std::string_view line, int &reader) {
    reader = library_line_reader(line);
    return valid_reader(reader);
}

// "RDRnn:New connection S (client A.B.C.D:P)": the host's end of the reader's next frames.
void note_host(reader_capture &reader, std::string_view line) {
    const size_t start = line.find("(client ");
    if (start == std::string_view::npos) return;
    unsigned a = 0, b = 0, c = 0, d = 0, port = 0;
    const std::string text(line.substr(start));
    if (std::sscanf(text.c_str(), "(client %u.%u.%u.%u:%u)", &a, &b, &c, &d, &port) != 5) return;
    reader.host_address = {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c),
                           static_cast<uint8_t>(d)};
    reader.host_port = static_cast<uint16_t>(port);
}

// "RDRnn:Fault ACTION H>R" comes before the frame to the host it acted on, which is tapped after the
// faults, unless the frame never leaves; "RDRnn:Fault ACTION R<H" comes right after the frame from the
// host, tapped before the faults, so it goes on the packet just written.
void note_fault(reader_capture &reader, std::string_view line) {
    std::string comment(line.substr(feed_line_head));
    while (!comment.empty() && (comment.back() == '\n' || comment.back() == '\r'))
        comment.pop_back();
    std::string error;
    if (comment.ends_with("R<H")) {
        if (pcapng_comment_last(capture, static_cast<uint32_t>(reader.interface), true, comment, error))
            return;
        if (!error.empty()) {
            std::fprintf(stderr, "zelktcp-sim: %s\n", error.c_str());
            return;
        }
        write_pdu(reader, true, capture_frame_dissector, {}, comment);
        return;
    }
    add_comment(reader.pending, comment);
    const bool no_frame = comment.starts_with("Fault drop") || comment.starts_with("Fault close") ||
                          comment.starts_with("Fault reset");
    if (no_frame) write_pdu(reader, false, capture_frame_dissector, {}, take_pending(reader));
}

// Learns the host's end and the faults from the library's line.
void capture_console_line(const char *text, size_t length) {
    const std::string_view line(text, length);
    const std::scoped_lock guard(capture.lock);
    int reader_index = 0;
    if (capture.file == nullptr || !reader_of_line(line, reader_index)) return;
    const std::string_view what = line.substr(feed_line_head);
    if (what.starts_with("New connection")) note_host(readers[reader_index], line);
    if (what.starts_with("Fault ")) note_fault(readers[reader_index], line);
}

const feed_follower capture_follower = {
    .console_line = capture_console_line,
    .frame = capture_frame,
    .block = capture_block,
    .connect = nullptr,
    .disconnect = nullptr,
    .led = nullptr,
    .buzzer = nullptr,
};

} // namespace

bool capture_start(const std::string &path, std::string &error) {
    capture_stop();
    std::array<ZelkTcp_ReaderStatus, ZELKTCP_MAX_READERS> status{};
    for (int index = 0; index < ZELKTCP_MAX_READERS; ++index) {
        if (ZelkTcp_GetReaderStatus(static_cast<unsigned char>(index), &status[index]) != 1)
            status[index].port = 0;
    }
    {
        const std::scoped_lock guard(capture.lock);
        if (!pcapng_open(capture, path, error)) return false;
        for (int index = 0; index < ZELKTCP_MAX_READERS; ++index) {
            reader_capture &reader = readers[index];
            reader = reader_capture{};
            if (status[index].port == 0) continue;
            char name[8];
            std::snprintf(name, sizeof name, "RDR%02d", index);
            uint32_t interface = 0;
            if (!pcapng_add_interface(capture, name,
                                      "reader " + std::to_string(index) + " on TCP port " +
                                          std::to_string(status[index].port),
                                      interface, error))
                return false;
            reader.interface = static_cast<int>(interface);
            reader.port = status[index].port;
            if (status[index].connected == 1) {
                std::memcpy(reader.host_address.data(), status[index].client_address,
                            reader.host_address.size());
                reader.host_port = status[index].client_port;
            }
        }
    }
    feeds_follow(capture_follower);
    return true;
}

void capture_stop() {
    feeds_leave(capture_follower);
    const std::scoped_lock guard(capture.lock);
    pcapng_close(capture);
    capture.path.clear();
}
