// The dissector read back by tshark from capture files that the test writes: plain and secure sessions,
// frames cut across TCP segments or sharing one, malformed frames, the reader port range and Decode As,
// and exported PDUs that name the dissector.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "capture_file.h"
#include "support/child_process.h"
#include "tshark_run.h"

namespace {

// What one field decodes to in each segment (or exported PDU) of a case, in order, as tshark prints it.
struct field_want {
    // The tshark field name. fields_of() gathers these to ask for, and expect_fields() finds the
    // column by the same text.
    std::string field;
    // Needs exactly one entry per segment, since whole lists are compared. An empty entry means
    // the field must not show there. A field that occurs twice in a packet gives one entry with a
    // comma, such as "0x000b,0x0002". A frame cut across segments shows in the segment that
    // completes it.
    std::vector<std::string> values;
};

// One case becomes one TCP connection in a capture shared by all the cases of the test.
struct connection_case {
    const char *name;
    // Decides how the dissector is reached: by its default range, by the Decode As option, or, for
    // the port just past the range, not at all.
    uint16_t reader_port;
    // Each entry is a TCP segment and not a frame: it may hold part of a frame, one frame or
    // several.
    std::vector<tcp_segment> segments;
    // Fields not named here are not checked for this case, even if another case asks tshark for
    // them.
    std::vector<field_want> wants;
};

// The flag says that the reader sent the segment. It is set apart from the direction bit in the
// data, so a case can make the two disagree.
tcp_segment reader(bytes data) {
    return {true, std::move(data)};
}
tcp_segment host(bytes data) {
    return {false, std::move(data)};
}

// This range is tested at both ends: 4001 carries most sessions, 4064 must still decode, and 4065
// must give no zelktcp fields.
constexpr uint16_t first_default_port = 4001;
constexpr uint16_t last_default_port = 4064;
// Outside the default range, so only the -d option given to tshark brings the dissector in. The
// port then does not tell which side is the reader, and that case has to begin with a HELO.
constexpr uint16_t decode_as_port = 5000;
// The first connection uses this port and each later one the next higher.
constexpr uint16_t first_host_port = 50000;

// Length 8 is 2 header bytes plus the 6-byte reader ID; the length byte counts itself. Type 0xC0
// splits into direction 0x80, from the reader, and kind 0x40.
const bytes helo = {0x08, 0xC0, /* HELO */ 0x00, 0x00, 0x00, 0x00, 0x00, 0x01 /* reader ID */};
// Header only, so zelktcp.secured must read 0. The secured HELO-OK below has the same type 0x50
// and differs by its 16 bytes of data.
const bytes plain_helo_ok = {0x02, 0x50 /* HELO-OK */};
// Length 12 is 2 header bytes, a 1-byte tag, a 1-byte length and 8 bytes of value. The tag reads
// back as 0x0001.
const bytes identity_short_reply = {
    0x0C, 0x80,                               // I-Block
    0x01, 0x08,                               // identity-short, 8 bytes
    't',  'q',  '4', '8', '/', 'R', 'D', 'R', //
};
// This tag takes two bytes, B0 00, and reads back as 0xb000. Length 9 is thus 2 header bytes, 3 of
// tag and length, and 4 of value.
const bytes tag_event = {
    0x09, 0x80,             // I-Block
    0xB0, 0x00, 0x04,       // tag presented, 4 bytes
    0x04, 0xA1, 0xB2, 0xC3, //
};
// The identity and the reader ID replies, two frames in one segment.
const bytes two_replies = {
    0x0D, 0x80,                                   // I-Block
    0x81, 0x00, 0x08,                             // identity, 8 bytes
    't',  'q',  '4',  '8',  '/',  'R',  'D', 'R', //
    0x0A, 0x80,                                   // I-Block
    0x03, 0x06,                                   // reader-id, 6 bytes
    0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC,           //
};

// docs/PROTOCOL.md, "A worked example": key 2, fixed nonces.
const bytes step1_answer = {
    0x12, 0xF0, // HELO-Auth
    0x07, 0xEF, 0x8D, 0xC6, 0xBC, 0xAB, 0x94, 0x0A, 0x4D, 0x8A, 0x6C, 0xC2, 0x86, 0xF2, 0xB6, 0x82, // E(K, A)
};
// Length 0x22 is 34: the header and two blocks of 16 bytes. That size lets the dissector take it
// for step 2 even when the capture does not show step 1. The low digit of the type is not reported
// as a key number here, as it is in step 1.
const bytes step2_request = {
    0x22, 0x72, // HELO-Auth
    0x8C, 0x68, 0x56, 0xB2, 0x4F, 0x97, 0x10, 0x05, 0xD1, 0x99, 0xB5, 0x77, 0xA3, 0x9D, 0x62, 0x5E, // E(K, B)
    // E(K, E(K, B) XOR rot(A))
    0x2B, 0x84, 0xDE, 0xF2, 0xEA, 0xAA, 0xF3, 0x23, 0x9B, 0xDB, 0x79, 0xD6, 0x29, 0xFC, 0xDC, 0xC0, //
};
// As long as the answer to step 1, 18 bytes, and with the same type 0xF0. Only its place in the
// exchange makes it the reader's response and not its challenge, so the order of the segments
// matters.
const bytes step2_answer = {
    0x12, 0xF0, // HELO-Auth
    // E(K, rot(B))
    0x48, 0x38, 0x87, 0xDC, 0x9C, 0xEA, 0x65, 0x8E, 0x16, 0x11, 0x80, 0x2B, 0xDE, 0xAA, 0x4C, 0x40, //
};
// Length 0x12 is 18: the header and one block of 16 bytes, which must show whole as
// zelktcp.secured_data.
const bytes secured_helo_ok = {
    0x12, 0x50, // HELO-OK
    // no data, counter 0
    0xFE, 0x9D, 0x26, 0x45, 0xDB, 0x18, 0xBE, 0xBC, 0x51, 0xC1, 0x09, 0xBF, 0x83, 0x76, 0x72, 0x36, //
};
// Kind 0x20 in place of 0x00 marks the I-Block as secured. The dissector has no keys, so it must
// show the 16 bytes as they are and find no TLV in them.
const bytes secured_identity = {
    0x12, 0x20, // Is-Block
    // identity request, counter 1
    0x97, 0xD4, 0x34, 0x5C, 0x41, 0xBB, 0x31, 0xB0, 0x6E, 0x35, 0xA5, 0xE8, 0xE2, 0xA7, 0x02, 0x4C, //
};
// Two blocks of 16 bytes, so the length is 34 and zelktcp.secured_data must show all 32 bytes as
// one value.
const bytes secured_identity_reply = {
    0x22, 0xA0, // Is-Block
    // identity reply, counter 0
    0x9F, 0x99, 0x11, 0x10, 0xF3, 0xB3, 0x89, 0x72, 0x15, 0x67, 0xEE, 0xB0, 0x2D, 0x68, 0x02, 0xFA, //
    0x78, 0x82, 0xE8, 0xCF, 0x19, 0x59, 0xCD, 0xDB, 0x6A, 0xF0, 0x6A, 0x0C, 0xDF, 0x04, 0x24, 0xE1, //
};
// Type 0xA0 is kind 0x20 with the reader's direction bit. No tag field is expected from it, only
// the secured data.
const bytes secured_tag_event = {
    0x12, 0xA0, // Is-Block
    // tag event, counter 1
    0x57, 0x06, 0x24, 0xA8, 0x74, 0x9B, 0xBA, 0x72, 0x3F, 0xBB, 0x3B, 0x43, 0xBC, 0x2E, 0xA8, 0x2B, //
};

// A data block of 81 bytes: one TLV whose value fills it.
bytes overlong_block() {
    // One byte over the limit of 80: 1 of tag, 1 of length and 79 of value make 81. With the 2
    // header bytes the length byte is 83, or 0x53, which the case expects in zelktcp.length.
    bytes frame = {0x53, 0x00, /* I-Block, 81-byte payload */ 0x00, 0x4F /* identity, 79 bytes */};
    // The 4 bytes above plus 79 zeros give the 83 that the length byte promises, so the frame is
    // complete and only its size is at fault.
    frame.resize(frame.size() + 0x4F, 0x00);
    return frame;
}

// The brackets keep empty values visible in a failure message: "0x40" and an empty value print as
// "[0x40] [] ".
std::string join(const std::vector<std::string> &values) {
    std::string text;
    for (const auto &value : values)
        text += "[" + value + "] ";
    return text;
}

// Checks each wanted field of a case against the rows of its packets.
void expect_fields(const decoded_fields &decoded, const std::vector<std::string> &fields,
                   const std::vector<int> &frame_numbers, const std::vector<field_want> &wants) {
    for (const auto &want : wants) {
        SCOPED_TRACE(want.field);
        // The field must be in the list, or the index would lie past the end of the row. Both
        // tests build the list with fields_of() from the same cases, so it is.
        const size_t column = std::find(fields.begin(), fields.end(), want.field) - fields.begin();
        std::vector<std::string> got;
        // The frame numbers are in the order of the segments, which puts the values found in the
        // same order as the wanted ones.
        for (const int number : frame_numbers) {
            // A packet without a row gets a text of its own, so it cannot pass for a packet that
            // was decoded but lacks the field.
            const auto row = decoded.rows.find(number);
            got.push_back(row != decoded.rows.end() ? row->second.at(column) : "(no packet)");
        }
        // EXPECT lets the remaining fields be checked after a mismatch, and what tshark wrote as
        // errors is added to the message.
        EXPECT_EQ(want.values, got) << "want: " << join(want.values) << "\ngot:  " << join(got)
                                    << "\ntshark: " << decoded.errors;
    }
}

// A template because the two tests use different case types; all it needs from them is the wants
// member. Taking the array by reference keeps its size, which the loop relies on.
template <typename cases> std::vector<std::string> fields_of(const cases &all) {
    // The set drops repeats, since many cases want zelktcp.kind, and sorts the names. The sorted
    // order becomes the column order of the rows.
    std::set<std::string> unique;
    for (const auto &c : all) {
        for (const auto &want : c.wants)
            unique.insert(want.field);
    }
    return {unique.begin(), unique.end()};
}

// All connections go into one file, so tshark runs once, and the frame numbers then lead from its
// rows back to each case.
TEST(SyntheticCapture, DecodesConnections) {
    if (tshark_path().empty())
        GTEST_SKIP() << "tshark is not installed (scripts/setup-debian.sh installs it)";
    // State carries from segment to segment within a case, so their order counts. In the HELO-Auth
    // case, 0x73 asks for the refused key 3 and starts nothing, so the 0x71 after it is step 1
    // again. The next 0x71 follows an accepted step 1 and is therefore step 2, with a wrong size.
    // In the case of cut frames, 09 80 B0 brings 3 of 9 bytes and shows no length; the next
    // segment brings the other 6 and shows 9.
    const connection_case cases[] = {
        {.name = "plain session, as on the console in docs/PROTOCOL.md",
         .reader_port = first_default_port,
         .segments = {reader(helo), host(plain_helo_ok),
                      host({0x04, 0x00, /* I-Block */ 0x01, 0x00 /* identity-short */}),
                      reader(identity_short_reply), host({0x02, 0x00 /* keep-alive */}),
                      reader({0x02, 0x80 /* keep-alive echo */}), reader(tag_event),
                      host({0x08, 0x00, /* I-Block */ 0x0B, 0x02, 0x5A, 0xA5, /* reset */ 0x02,
                            0x00 /* version */})},
         .wants = {{"zelktcp.length", {"8", "2", "4", "12", "2", "2", "9", "8"}},
                   {"zelktcp.type", {"0xc0", "0x50", "0x00", "0x80", "0x00", "0x80", "0x80", "0x00"}},
                   {"zelktcp.direction", {"1", "0", "0", "1", "0", "1", "1", "0"}},
                   {"zelktcp.kind", {"0x40", "0x50", "0x00", "0x00", "0x00", "0x00", "0x00", "0x00"}},
                   {"zelktcp.reader_id", {"00 00 00 00 00 01", "", "", "", "", "", "", ""}},
                   {"zelktcp.secured", {"", "0", "", "", "", "", "", ""}},
                   {"zelktcp.keep_alive", {"", "", "", "", "1", "1", "", ""}},
                   {"zelktcp.tlv.type", {"", "", "0x0001", "0x0001", "", "", "0xb000", "0x000b,0x0002"}},
                   {"zelktcp.tlv.length", {"", "", "0", "8", "", "", "4", "2,0"}},
                   {"zelktcp.command", {"", "", "0x01", "", "", "", "", "0x0b,0x02"}},
                   {"zelktcp.reply", {"", "", "", "0x0001", "", "", "0xb000", ""}},
                   {"zelktcp.identity", {"", "", "", "tq48/RDR", "", "", "", ""}},
                   {"zelktcp.tag_event", {"", "", "", "", "", "", "1", ""}},
                   {"zelktcp.tag", {"", "", "", "", "", "", "04 a1 b2 c3", ""}},
                   {"zelktcp.reset_confirmation", {"", "", "", "", "", "", "", "5a a5"}},
                   {"zelktcp.expert.ignored_tlv", {"", "", "", "", "", "", "", ""}}}},
        {.name = "secure session, the worked example of docs/PROTOCOL.md",
         .reader_port = first_default_port,
         .segments = {reader(helo), host({0x02, 0x72 /* HELO-Auth step 1, key 2 */}), reader(step1_answer),
                      host(step2_request), reader(step2_answer), host(secured_helo_ok),
                      host(secured_identity), reader(secured_identity_reply), reader(secured_tag_event)},
         .wants =
             {{"zelktcp.kind", {"0x40", "0x70", "0x70", "0x70", "0x70", "0x50", "0x20", "0x20", "0x20"}},
              {"zelktcp.direction", {"1", "0", "1", "0", "1", "0", "0", "1", "1"}},
              {"zelktcp.auth_step", {"", "1", "1", "2", "2", "", "", "", ""}},
              {"zelktcp.key_number", {"", "2", "", "", "", "", "", "", ""}},
              {"zelktcp.reader_challenge",
               {"", "", "07 ef 8d c6 bc ab 94 0a 4d 8a 6c c2 86 f2 b6 82", "", "", "", "", "", ""}},
              {"zelktcp.host_challenge",
               {"", "", "", "8c 68 56 b2 4f 97 10 05 d1 99 b5 77 a3 9d 62 5e", "", "", "", "", ""}},
              {"zelktcp.host_response",
               {"", "", "", "2b 84 de f2 ea aa f3 23 9b db 79 d6 29 fc dc c0", "", "", "", "", ""}},
              {"zelktcp.reader_response",
               {"", "", "", "", "48 38 87 dc 9c ea 65 8e 16 11 80 2b de aa 4c 40", "", "", "", ""}},
              {"zelktcp.secured", {"", "", "", "", "", "1", "", "", ""}},
              {"zelktcp.secured_data",
               {"", "", "", "", "", "fe 9d 26 45 db 18 be bc 51 c1 09 bf 83 76 72 36",
                "97 d4 34 5c 41 bb 31 b0 6e 35 a5 e8 e2 a7 02 4c",
                "9f 99 11 10 f3 b3 89 72 15 67 ee b0 2d 68 02 fa 78 82 e8 cf 19 59 cd db 6a f0 6a 0c df 04 "
                "24 e1",
                "57 06 24 a8 74 9b ba 72 3f bb 3b 43 bc 2e a8 2b"}},
              // The secured blocks cannot be read without the keys, so no TLV shows.
              {"zelktcp.tlv.type", {"", "", "", "", "", "", "", "", ""}}}},
        {.name = "HELO-Auth without the start of the connection: the step told by the length",
         .reader_port = first_default_port,
         .segments = {host(step2_request), host({0x02, 0x73 /* HELO-Auth, key 3: refused */}),
                      host({0x02, 0x71 /* HELO-Auth, key 1 */}),
                      host({0x02, 0x71 /* HELO-Auth after step 1: step 2, of the wrong size */})},
         .wants = {{"zelktcp.auth_step", {"2", "1", "1", "2"}},
                   {"zelktcp.key_number", {"", "3", "1", ""}},
                   {"zelktcp.expert.key_number", {"", "1", "", ""}},
                   {"zelktcp.expert.payload_size", {"", "", "", "1"}}}},
        {.name = "frames cut across TCP segments",
         .reader_port = first_default_port,
         .segments = {reader(helo), host(plain_helo_ok), reader({0x09, 0x80, 0xB0}),
                      reader({0x00, 0x04, 0x04, 0xA1, 0xB2, 0xC3}),
                      reader({0x07 /* the length byte alone */}),
                      reader({0x80, 0x02, 0x03, 0x01, 0x00, 0x00 /* version reply */}),
                      reader({0x09, 0x80, 0xB0, 0x00}),
                      reader({0x04, 0x04, 0xA1, 0xB2, 0xC3, /* end of the tag event */ 0x02,
                              0x80 /* keep-alive echo */})},
         .wants = {{"zelktcp.length", {"8", "2", "", "9", "", "7", "", "9,2"}},
                   {"zelktcp.tag", {"", "", "", "04 a1 b2 c3", "", "", "", "04 a1 b2 c3"}},
                   {"zelktcp.version", {"", "", "", "", "", "01 00 00", "", ""}},
                   {"zelktcp.keep_alive", {"", "", "", "", "", "", "", "1"}}}},
        {.name = "two frames in one TCP segment",
         .reader_port = first_default_port,
         .segments = {reader(helo), host(plain_helo_ok),
                      host({0x02, 0x00, /* keep-alive */ 0x06, 0x00, /* I-Block */ 0x00, 0x00, /* identity */
                            0x03, 0x00 /* reader-id */}),
                      reader(two_replies)},
         .wants = {{"zelktcp.kind", {"0x40", "0x50", "0x00,0x00", "0x00,0x00"}},
                   {"zelktcp.keep_alive", {"", "", "1", ""}},
                   {"zelktcp.command", {"", "", "0x00,0x03", ""}},
                   {"zelktcp.reply", {"", "", "", "0x8100,0x0003"}},
                   {"zelktcp.identity", {"", "", "", "tq48/RDR"}},
                   {"zelktcp.reader_id", {"00 00 00 00 00 01", "", "", "12 34 56 78 9a bc"}}}},
        {.name = "commands with values, and the ones the reader ignores",
         .reader_port = first_default_port,
         .segments = {reader(helo), host(plain_helo_ok),
                      host({0x19, 0x00,                               /* I-Block */
                            0xD0, 0x00, 0x04, 0x03, 0x02, 0x00, 0x0A, /* LED 3 and 2 for 10 s */
                            0xD1, 0x00, 0x01, 0x02,                   /* buzzer code 2 */
                            0x0A, 0x01, 0x01,                         /* output bit 1 */
                            0x0D, 0x02, 0x64, 0x80,                   /* register 64 := 80 */
                            0x0C, 0x00,                               /* load defaults */
                            0xD0, 0x00, 0x00 /* LED idle */}),
                      host({0x0C, 0x00,             /* I-Block */
                            0x05, 0x00,             /* unknown command */
                            0xD0, 0x00, 0x01, 0x05, /* LED value of 1 byte */
                            0x0B, 0x02, 0x00, 0x00 /* reset without its confirmation */}),
                      reader({0x05, 0x80, /* I-Block */ 0xB1, 0x00, 0x00 /* tag removed */}),
                      reader({0x06, 0x80, /* I-Block */ 0xB1, 0x00, 0x01, 0x41 /* tag presented */})},
         .wants = {{"zelktcp.command", {"", "", "0xd0,0xd1,0x0a,0x0d,0x0c,0xd0", "0x05,0xd0,0x0b", "", ""}},
                   {"zelktcp.led_first", {"", "", "3", "", "", ""}},
                   {"zelktcp.led_second", {"", "", "2", "", "", ""}},
                   {"zelktcp.led_seconds", {"", "", "10", "", "", ""}},
                   {"zelktcp.led_code", {"", "", "0x0024", "", "", ""}},
                   {"zelktcp.buzzer", {"", "", "2", "", "", ""}},
                   {"zelktcp.output_bit", {"", "", "1", "", "", ""}},
                   {"zelktcp.register", {"", "", "0x64", "", "", ""}},
                   {"zelktcp.register_value", {"", "", "80", "", "", ""}},
                   {"zelktcp.expert.ignored_tlv", {"", "", "", "1,1,1", "", ""}},
                   {"zelktcp.reply", {"", "", "", "", "0xb100", "0xb100"}},
                   {"zelktcp.tag_event", {"", "", "", "", "0", "1"}},
                   {"zelktcp.tag", {"", "", "", "", "", "41"}}}},
        {.name = "length byte below 2: the rest cannot be framed",
         .reader_port = first_default_port,
         .segments = {reader(helo), host({0x01, /* length 1 */ 0x00, 0x02, 0x00})},
         .wants = {{"zelktcp.kind", {"0x40", ""}},
                   {"zelktcp.expert.short_length", {"", "1"}},
                   {"zelktcp.unframed", {"", "01 00 02 00"}}}},
        {.name = "payload over 80 bytes",
         .reader_port = first_default_port,
         .segments = {reader(helo), host(overlong_block())},
         .wants = {{"zelktcp.length", {"8", "83"}}, {"zelktcp.expert.long_payload", {"", "1"}}}},
        {.name = "direction bit against the sender",
         .reader_port = first_default_port,
         .segments = {reader(helo), host(plain_helo_ok), host({0x02, 0x80 /* I-Block, reader's direction */}),
                      reader({0x02, 0x00 /* I-Block, host's direction */})},
         .wants = {{"zelktcp.direction", {"1", "0", "1", "0"}},
                   {"zelktcp.expert.host_direction", {"", "", "1", ""}},
                   {"zelktcp.expert.reader_direction", {"", "", "", "1"}}}},
        {.name = "kinds the reader refuses, and a HELO from the host",
         .reader_port = first_default_port,
         .segments = {reader(helo), host({0x02, 0x10}), host({0x03, 0x30, 0xFF}), host({0x02, 0x60}),
                      host({0x08, 0x40, /* HELO */ 0x00, 0x00, 0x00, 0x00, 0x00, 0x02})},
         .wants = {{"zelktcp.kind", {"0x40", "0x10", "0x30", "0x60", "0x40"}},
                   {"zelktcp.expert.unknown_kind", {"", "1", "1", "1", ""}},
                   {"zelktcp.expert.wrong_sender", {"", "", "", "", "1"}}}},
        {.name = "TLVs cut short",
         .reader_port = first_default_port,
         .segments = {reader(helo), host(plain_helo_ok),
                      host({0x03, 0x00, 0xD0 /* second tag byte missing */}),
                      host({0x03, 0x00, 0x01 /* length byte missing */}),
                      host({0x07, 0x00, /* I-Block */ 0x02, 0x00, /* version */ 0x0A, 0x02,
                            0x01 /* output, 1 of 2 value bytes */})},
         .wants = {{"zelktcp.expert.truncated_tlv", {"", "", "1", "1", "1"}},
                   {"zelktcp.tlv.type", {"", "", "", "0x0001", "0x0002,0x000a"}},
                   {"zelktcp.tlv.length", {"", "", "", "", "0,2"}},
                   {"zelktcp.command", {"", "", "", "", "0x02"}}}},
        {.name = "last port of the default range",
         .reader_port = last_default_port,
         .segments = {reader(helo), host(plain_helo_ok)},
         .wants = {{"zelktcp.kind", {"0x40", "0x50"}}}},
        {.name = "port past the default range",
         .reader_port = last_default_port + 1,
         .segments = {reader(helo), host(plain_helo_ok)},
         .wants = {{"zelktcp.kind", {"", ""}}}},
        {.name = "Decode As on another port: the sender told by the HELO",
         .reader_port = decode_as_port,
         .segments = {reader(helo), host(plain_helo_ok),
                      host({0x02, 0x80 /* I-Block, reader's direction */})},
         .wants = {{"zelktcp.kind", {"0x40", "0x50", "0x00"}},
                   {"zelktcp.expert.host_direction", {"", "", "1"}}}},
    };
    // Made only after the skip above, so a skipped run leaves nothing to clean up.
    const std::string directory = make_test_directory();
    capture_file capture;
    // The entry at index i belongs to the case at index i; the loop at the end relies on it.
    std::vector<std::vector<int>> frame_numbers;
    uint16_t host_port = first_host_port;
    // A new host port for each case, 50000, 50001 and so on, keeps the connections apart. Cases on
    // reader port 4001 would otherwise fall into one TCP stream, and the bytes and the HELO-Auth
    // step of one would run on into the next.
    for (const auto &c : cases)
        frame_numbers.push_back(capture_add_connection(capture, host_port++, c.reader_port, c.segments));
    const std::string path = directory + "/connections.pcap";
    ASSERT_TRUE(capture_write(capture, path));

    // One list for the whole file, so rows also have columns that only other cases want.
    const std::vector<std::string> fields = fields_of(cases);
    decoded_fields decoded;
    // With the checksum tests off, the result does not hang on the checksums in the written
    // packets; tshark would not reassemble segments that it holds to be damaged. The -d option
    // binds port 5000 to zelktcp and leaves the default range as it is, so the case on port 4065
    // still shows nothing.
    ASSERT_TRUE(tshark_read_fields(path, fields,
                                   {"-o", "ip.check_checksum:FALSE", "-o", "tcp.check_checksum:FALSE", "-d",
                                    "tcp.port==" + std::to_string(decode_as_port) + ",zelktcp"},
                                   directory, decoded));
    // The case name here and the field name in expect_fields() both appear in a failure message,
    // which places it in the table.
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        expect_fields(decoded, fields, frame_numbers[i], cases[i].wants);
    }
    remove_test_directory(directory);
}

// Has no port or sender, unlike a connection case, because an exported PDU here carries only the
// dissector's name and the frame.
struct exported_case {
    const char *name;
    // Each entry becomes one packet, and so one value in every list of wants.
    std::vector<bytes> pdus;
    std::vector<field_want> wants;
};

// An exported PDU holds one frame, and carries no addresses: the direction bit tells the sender.
TEST(SyntheticCapture, DecodesExportedPdus) {
    if (tshark_path().empty())
        GTEST_SKIP() << "tshark is not installed (scripts/setup-debian.sh installs it)";
    // Nothing is joined across PDUs. The bytes 09 80 B0 wait for the next segment in a TCP case,
    // but here they are a truncated frame. In 02 00 02 00 the first two bytes are read as a
    // keep-alive and the other two are reported as trailing, not decoded as a second frame.
    const exported_case cases[] = {
        {.name = "frames of a plain session",
         .pdus = {helo, plain_helo_ok, tag_event},
         .wants = {{"zelktcp.kind", {"0x40", "0x50", "0x00"}},
                   {"zelktcp.direction", {"1", "0", "1"}},
                   {"zelktcp.reader_id", {"00 00 00 00 00 01", "", ""}},
                   {"zelktcp.tag", {"", "", "04 a1 b2 c3"}},
                   {"zelktcp.expert.wrong_sender", {"", "", ""}}}},
        {.name = "one frame and no more in each",
         .pdus = {{0x09, 0x80, 0xB0 /* cut short */},
                  {0x01, 0x00 /* length 1 */},
                  {0x02, 0x00, /* keep-alive */ 0x02, 0x00 /* one more */}},
         .wants = {{"zelktcp.expert.truncated_frame", {"1", "", ""}},
                   {"zelktcp.expert.short_length", {"", "1", ""}},
                   {"zelktcp.keep_alive", {"", "", "1"}},
                   {"zelktcp.expert.trailing_bytes", {"", "", "1"}},
                   {"zelktcp.unframed", {"", "01 00", "02 00"}}}},
    };
    const std::string directory = make_test_directory();
    // A pcap file has one link type for all its packets, so these PDUs need a capture of their
    // own, apart from the TCP connections.
    capture_file capture{.link_type = linktype_upper_pdu, .packets = {}};
    std::vector<std::vector<int>> frame_numbers;
    for (const auto &c : cases) {
        // Opens an empty list for this case, which the inner loop fills through back(); index i
        // therefore stays in step with the cases.
        frame_numbers.emplace_back();
        for (const auto &pdu : c.pdus)
            frame_numbers.back().push_back(capture_add_exported_pdu(capture, "zelktcp", pdu));
    }
    const std::string path = directory + "/exported.pcap";
    ASSERT_TRUE(capture_write(capture, path));

    const std::vector<std::string> fields = fields_of(cases);
    decoded_fields decoded;
    // No options are needed: each PDU names zelktcp itself, so there is no port to bind and no TCP
    // checksum to pass over.
    ASSERT_TRUE(tshark_read_fields(path, fields, {}, directory, decoded));
    // The same check as for connections, with one frame number per PDU in place of one per
    // segment.
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        expect_fields(decoded, fields, frame_numbers[i], cases[i].wants);
    }
    remove_test_directory(directory);
}

} // namespace
