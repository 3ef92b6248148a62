// Frames of the host library: encoding, and cutting them out of a byte stream wherever TCP cut it.
#include <gtest/gtest.h>

#include <vector>

#include <zelktcp/host.h>

using namespace zelktcp_host;

namespace {

using bytes = std::vector<uint8_t>;

// Copies a view into a vector, because std::span has no operator== and the checks compare whole
// byte strings.
bytes of(std::span<const uint8_t> view) {
    return bytes(view.begin(), view.end());
}

bytes repeated(uint8_t value, size_t count) {
    return bytes(count, value);
}

bytes joined(std::initializer_list<bytes> parts) {
    bytes all;
    for (const bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(host_frame_codec_test, encodes_length_type_and_payload) {
    struct encode_case {
        const char *name;
        uint8_t type;
        bytes payload;
        // The exact bytes on the wire. The length byte counts the whole frame, itself and the type
        // included: three payload bytes give 0x05, and the longest payload of 80 gives 82 = 0x52.
        bytes frame;
    };
    const encode_case cases[] = {
        {.name = "keep-alive", .type = 0x00, .payload = {}, .frame = {0x02, /* length */ 0x00 /* I-Block */}},
        {.name = "plain HELO-OK", .type = 0x50, .payload = {}, .frame = {0x02, 0x50}},
        {.name = "three bytes",
         .type = 0x20,
         .payload = {0x01, 0x02, 0x03},
         .frame = {0x05, 0x20, 0x01, 0x02, 0x03}},
        {.name = "longest",
         .type = 0x00,
         .payload = repeated(0xAA, 80),
         .frame = joined({{0x52, 0x00}, repeated(0xAA, 80)})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        wire_frame frame;
        ASSERT_TRUE(frame_encode(c.type, c.payload, frame));
        EXPECT_EQ(of(frame.view()), c.frame) << "got " << hex_text(frame.view());
    }
}

TEST(host_frame_codec_test, refuses_payload_above_80_bytes) {
    wire_frame frame;
    // Puts known content into the frame first, so the refused encode below has something it could
    // damage. 81 payload bytes would need a length byte of 83, one above the limit.
    ASSERT_TRUE(frame_encode(0x00, bytes{0x01}, frame));
    EXPECT_FALSE(frame_encode(0x00, repeated(0x00, 81), frame));
    EXPECT_EQ(of(frame.view()), (bytes{0x03, 0x00, 0x01}))
        << "a refused encode must leave the frame as it was";
}

// A stream of reader frames: HELO, keep-alive echo, the longest frame, a short data block.
const bytes helo = {0x08, 0xC0, /* HELO */ 0x01, 0x02, 0x03, 0x04, 0x05, 0x06 /* reader ID */};
const bytes echo = {0x02, 0x80};
// 0x52 is 82: two header bytes and the full 80 bytes of payload.
const bytes longest = joined({{0x52, 0xA0}, repeated(0x5C, 80)});
const bytes data = {0x05, 0x80, 0x01, 0x02, 0x03};

// Feeds `stream` in pieces ending at `cuts` and takes every frame as soon as it is whole.
std::vector<bytes> cut_and_take(const bytes &stream, const std::vector<size_t> &cuts) {
    frame_buffer buffer;
    std::vector<bytes> frames;
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    // The end of the stream closes the last piece, so cuts must be ascending and lie inside the
    // stream. A cut list of {3} yields bytes 0 to 2 and then the rest; an empty list yields one
    // piece.
    ends.push_back(stream.size());
    for (size_t end : ends) {
        EXPECT_TRUE(frame_buffer_append(buffer, {stream.data() + from, end - from}));
        from = end;
        block b;
        wire_frame raw;
        frame_take take;
        // One piece may complete several frames, so frames are taken until the buffer gives no
        // more. The loop also stops on a bad length, which the check after it tells apart from
        // merely running out of bytes.
        while ((take = frame_buffer_take(buffer, b, &raw)) == frame_take::frame) {
            // b.length counts the payload alone while raw.size is the whole frame: the HELO has 6
            // and 8.
            EXPECT_EQ(raw.size, b.length + frame_header_size);
            EXPECT_EQ(raw.bytes[1], b.type);
            EXPECT_EQ(of(b.data()), bytes(raw.bytes.begin() + 2, raw.bytes.begin() + raw.size));
            frames.push_back(of(raw.view()));
        }
        EXPECT_EQ(take, frame_take::incomplete);
    }
    EXPECT_EQ(buffer.size, 0u) << "bytes left over after the last frame";
    return frames;
}

TEST(host_frame_codec_test, reassembles_frames_wherever_the_stream_is_cut) {
    const bytes stream = joined({helo, echo, longest, data});
    const std::vector<bytes> expected = {helo, echo, longest, data};

    // The stream has 8 + 2 + 82 + 5 = 97 bytes, so the cut runs from 1 to 96 and falls inside each
    // frame, after each length byte and on each border between frames.
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE("one cut at byte " + std::to_string(cut));
        EXPECT_EQ(cut_and_take(stream, {cut}), expected);
    }
    for (size_t piece = 1; piece <= 7; ++piece) {
        SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
        std::vector<size_t> cuts;
        // Cuts stay below the stream size, so the last piece is the remainder: pieces of 7 are cut
        // at 7, 14 and on to 91, which leaves 6 bytes.
        for (size_t at = piece; at < stream.size(); at += piece)
            cuts.push_back(at);
        EXPECT_EQ(cut_and_take(stream, cuts), expected);
    }
    SCOPED_TRACE("whole stream in one piece");
    EXPECT_EQ(cut_and_take(stream, {}), expected);
}

TEST(host_frame_codec_test, reports_a_bad_length_byte_as_soon_as_it_arrives) {
    struct length_case {
        const char *name;
        bytes before; // whole frames before the bad one
        uint8_t length_byte;
    };
    const length_case cases[] = {
        {"length 0", {}, 0x00},
        {"length 1", {}, 0x01},
        {"length 83", {}, 0x53},
        {"length 255", {}, 0xFF},
        {"length 1 after a whole frame", echo, 0x01},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        frame_buffer buffer;
        // Nothing follows the bad byte, not even a type, so the verdict has to come from the
        // length byte alone. Accepted lengths run from 2 to 82.
        ASSERT_TRUE(frame_buffer_append(buffer, joined({c.before, {c.length_byte}})));
        block b;
        // The good frame must come out first; only then does the bad byte stand at the front of
        // the buffer.
        if (!c.before.empty()) {
            ASSERT_EQ(frame_buffer_take(buffer, b, nullptr), frame_take::frame);
        }
        EXPECT_EQ(frame_buffer_take(buffer, b, nullptr), frame_take::bad_length);
        EXPECT_EQ(buffer.size, 1u) << "a bad length byte must stay in the buffer for the error report";
    }
}

TEST(host_frame_codec_test, keeps_an_incomplete_frame) {
    frame_buffer buffer;
    // Seven of the eight HELO bytes. The incomplete take must consume none of them, or the last
    // byte could not complete the frame later.
    ASSERT_TRUE(frame_buffer_append(buffer, bytes(helo.begin(), helo.begin() + 7)));
    block b;
    EXPECT_EQ(frame_buffer_take(buffer, b, nullptr), frame_take::incomplete);
    EXPECT_EQ(buffer.size, 7u);
    ASSERT_TRUE(frame_buffer_append(buffer, bytes{helo.back()}));
    ASSERT_EQ(frame_buffer_take(buffer, b, nullptr), frame_take::frame);
    EXPECT_EQ(b.type, 0xC0);
    EXPECT_EQ(of(b.data()), bytes(helo.begin() + 2, helo.end()));
}

TEST(host_frame_codec_test, refuses_bytes_that_do_not_fit) {
    frame_buffer buffer;
    // Leaves room for a single byte. Two bytes must be refused as a whole, without storing the
    // first one, and one byte must still fit. Appending does not look at frame contents, so the
    // filler need not form frames.
    ASSERT_TRUE(frame_buffer_append(buffer, repeated(0x02, frame_buffer::capacity - 1)));
    EXPECT_FALSE(frame_buffer_append(buffer, bytes{0x02, 0x80}));
    EXPECT_EQ(buffer.size, frame_buffer::capacity - 1);
    EXPECT_TRUE(frame_buffer_append(buffer, bytes{0x02}));
    frame_buffer_clear(buffer);
    EXPECT_EQ(buffer.size, 0u);
}

} // namespace
