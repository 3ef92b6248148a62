// Wire frames and the buffer that cuts them out of a TCP byte stream.
#include <algorithm>
#include <cstring>

#include <zelktcp/host.h>

namespace zelktcp_host {

// Byte 0 counts the whole frame, header included: a 16-byte payload gives 0x12. The size check
// comes first, so a refused payload leaves out untouched.
bool frame_encode(uint8_t type, std::span<const uint8_t> payload, wire_frame &out) {
    if (payload.size() > max_payload_size) return false;
    out.bytes[0] = static_cast<uint8_t>(payload.size() + frame_header_size);
    out.bytes[1] = type;
    std::copy(payload.begin(), payload.end(), out.bytes.begin() + frame_header_size);
    out.size = payload.size() + frame_header_size;
    return true;
}

void frame_buffer_clear(frame_buffer &buffer) {
    buffer.size = 0;
}

// All or nothing: bytes that do not fit are refused and the buffer stays as it was.
bool frame_buffer_append(frame_buffer &buffer, std::span<const uint8_t> bytes) {
    if (bytes.size() > frame_buffer::capacity - buffer.size) return false;
    std::copy(bytes.begin(), bytes.end(), buffer.bytes.begin() + buffer.size);
    buffer.size += bytes.size();
    return true;
}

frame_take frame_buffer_take(frame_buffer &buffer, block &out, wire_frame *raw) {
    if (buffer.size == 0) return frame_take::incomplete;
    const size_t frame_size = buffer.bytes[0];
    // Checked before waiting for the rest, so one bad byte is enough to tell. The bytes stay in
    // the buffer for the caller's error text.
    if (frame_size < frame_header_size || frame_size > max_frame_size) return frame_take::bad_length;
    if (buffer.size < frame_size) return frame_take::incomplete;

    out.type = buffer.bytes[1];
    out.length = static_cast<uint8_t>(frame_size - frame_header_size);
    std::memcpy(out.payload.data(), buffer.bytes.data() + frame_header_size, out.length);
    if (raw != nullptr) {
        std::memcpy(raw->bytes.data(), buffer.bytes.data(), frame_size);
        raw->size = frame_size;
    }
    buffer.size -= frame_size;
    // The size is already reduced here, so it is the count of bytes behind the frame. Source and
    // target can overlap, which memmove allows and memcpy does not.
    std::memmove(buffer.bytes.data(), buffer.bytes.data() + frame_size, buffer.size);
    return frame_take::frame;
}

} // namespace zelktcp_host
