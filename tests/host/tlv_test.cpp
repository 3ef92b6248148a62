// TLVs of the host library: encoding, decoding, the command TLVs and the recognition of tag events.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <zelktcp/host.h>

using namespace zelktcp_host;

namespace {

using bytes = std::vector<uint8_t>;

// Copies a view into an owning vector, because std::span has no equality operator and Google Test
// needs values that it can compare and print byte by byte.
bytes of(std::span<const uint8_t> view) {
    return bytes(view.begin(), view.end());
}

// Pins the wire layout, which is the tag in one or two bytes, then one length byte, then the
// value. A tag takes two bytes when it is above 0xFF, high byte first, so 0x8100 with the value 61
// 62 becomes 81 00 02 61 62.
TEST(host_tlv_test, encodes_one_and_two_byte_tags) {
    struct encode_case {
        const char *name;
        uint16_t tag;
        bytes value;
        bytes encoded;
    };
    // The cases sit at the edges of the tag ranges: 0x7F is the last tag with a clear top bit in a
    // single byte, and 0xFFFF is the largest that the 16-bit type holds. An empty value still
    // writes its length byte of 00.
    const encode_case cases[] = {
        {.name = "one-byte tag, empty",
         .tag = 0x01,
         .value = {},
         .encoded = {0x01, /* tag */ 0x00 /* length */}},
        {.name = "highest one-byte tag", .tag = 0x7F, .value = {0xAA}, .encoded = {0x7F, 0x01, 0xAA}},
        {.name = "two-byte tag",
         .tag = 0x8100,
         .value = {0x61, 0x62},
         .encoded = {0x81, 0x00, /* tag */ 0x02, 0x61, 0x62}},
        {.name = "LED tag", .tag = 0xD000, .value = {0x01, 0x02}, .encoded = {0xD0, 0x00, 0x02, 0x01, 0x02}},
        {.name = "highest two-byte tag", .tag = 0xFFFF, .value = {}, .encoded = {0xFF, 0xFF, 0x00}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh payload for each case, since an append goes behind the bytes already present.
        data_payload payload;
        ASSERT_TRUE(tlv_append(payload, c.tag, c.value));
        EXPECT_EQ(of(payload.view()), c.encoded) << "got " << hex_text(payload.view());
    }
}

TEST(host_tlv_test, refuses_tags_that_name_no_tag) {
    // The top bit of the first byte decides how long a tag is. 0x80 and 0xFF would fit one byte
    // but announce a second one, while 0x0100 and 0x7FFF need two bytes but start with 01 and 7F,
    // which read as complete one-byte tags.
    for (uint16_t tag : {0x0080, 0x00FF, 0x0100, 0x7FFF}) {
        SCOPED_TRACE(tag);
        data_payload payload;
        EXPECT_FALSE(tlv_tag_valid(tag));
        EXPECT_FALSE(tlv_append(payload, tag, {}));
        // A refused append must leave the payload as it was, with no half-written tag.
        EXPECT_EQ(payload.length, 0u);
    }
}

// The limit covers tag, length byte and value together: 1 + 1 + 78 and 2 + 1 + 77 both give 80
// bytes and fit, and one value byte more is refused.
TEST(host_tlv_test, refuses_a_tlv_that_would_pass_the_frame) {
    struct size_case {
        const char *name;
        uint16_t tag;
        size_t value_size;
        bool fits;
    };
    const size_case cases[] = {
        {.name = "one-byte tag, 78 bytes: 80 in all", .tag = 0x01, .value_size = 78, .fits = true},
        {.name = "one-byte tag, 79 bytes", .tag = 0x01, .value_size = 79, .fits = false},
        {.name = "two-byte tag, 77 bytes: 80 in all", .tag = 0xB000, .value_size = 77, .fits = true},
        {.name = "two-byte tag, 78 bytes", .tag = 0xB000, .value_size = 78, .fits = false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        data_payload payload;
        EXPECT_EQ(tlv_append(payload, c.tag, bytes(c.value_size, 0x11)), c.fits);
        // The accepted cases fill the payload exactly, which also ties max_payload_size to 80.
        EXPECT_EQ(payload.length, c.fits ? max_payload_size : 0u);
    }
    // The command builders must pass on a failed append: even the two bytes of the version request
    // find no room here, and the length stays at its maximum.
    data_payload full;
    ASSERT_TRUE(tlv_append(full, 0x01, bytes(78, 0x11)));
    EXPECT_FALSE(command_version(full)) << "a full payload takes no further TLV";
    EXPECT_EQ(full.length, max_payload_size);
}

// An owning copy of one parsed item. The defaulted comparison covers tag and value, so whole lists
// can be compared in one expectation.
struct parsed_tlv {
    uint16_t tag;
    bytes value;
    bool operator==(const parsed_tlv &) const = default;
};

// Google Test finds this operator by argument-dependent lookup and uses it to print items in hex
// when a comparison fails.
std::ostream &operator<<(std::ostream &out, const parsed_tlv &item) {
    return out << "tag " << std::hex << item.tag << " value " << hex_text(item.value);
}

// A truncated payload makes tlv_parse return false, yet the whole TLVs before the cut stay in the
// list. Callers can therefore meet a non-empty list after a failure.
TEST(host_tlv_test, parses_tlvs_and_stops_at_a_truncated_one) {
    struct parse_case {
        const char *name;
        bytes payload;
        bool whole;
        std::vector<parsed_tlv> items;
    };
    const bytes identity = {'t', 'q', '4', '8', '/', 'R', 'D', 'R'};
    // In the last case 01 00 is a complete item, then 02 05 announces five value bytes while only
    // AA is left. The result is false with one item. An empty payload counts as whole, with no
    // items.
    const parse_case cases[] = {
        {.name = "empty", .payload = {}, .whole = true, .items = {}},
        {.name = "two requests",
         .payload = {0x01, 0x00, 0x02, 0x00},
         .whole = true,
         .items = {{0x01, {}}, {0x02, {}}}},
        {.name = "identity reply",
         .payload = {0x81, 0x00, 0x08, 't', 'q', '4', '8', '/', 'R', 'D', 'R'},
         .whole = true,
         .items = {{0x8100, identity}}},
        {.name = "value ends at the end",
         .payload = {0x03, 0x02, 0xAA, 0xBB},
         .whole = true,
         .items = {{0x03, {0xAA, 0xBB}}}},
        {.name = "two-byte tag cut after its first byte", .payload = {0x81}, .whole = false, .items = {}},
        {.name = "no length byte", .payload = {0x01}, .whole = false, .items = {}},
        {.name = "no length byte after a two-byte tag", .payload = {0xB0, 0x00}, .whole = false, .items = {}},
        {.name = "value past the end after a whole TLV",
         .payload = {0x01, 0x00, 0x02, 0x05, 0xAA},
         .whole = false,
         .items = {{0x01, {}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tlv_list list;
        EXPECT_EQ(tlv_parse(c.payload, list), c.whole);
        std::vector<parsed_tlv> items;
        // Only the entries below count belong to the result.
        for (size_t i = 0; i < list.count; ++i)
            items.push_back({list.items[i].tag, of(list.items[i].view())});
        EXPECT_EQ(items, c.items);
    }
}

// The shortest TLV is a one-byte tag with an empty value, two bytes in all, so 80 bytes hold at
// most 40 and max_tlv_count must equal that.
TEST(host_tlv_test, parses_the_most_tlvs_a_payload_holds_and_refuses_longer_payloads) {
    tlv_list list;
    ASSERT_TRUE(tlv_parse(bytes(80, 0x00), list));
    EXPECT_EQ(list.count, max_tlv_count);
    // 82 zero bytes would be 41 well-formed TLVs, so it is the size that causes the refusal and
    // not the content.
    EXPECT_FALSE(tlv_parse(bytes(82, 0x00), list));
}

TEST(host_tlv_test, finds_an_item_by_tag) {
    tlv_list list;
    ASSERT_TRUE(tlv_parse(bytes{0x01, 0x00, 0xB0, 0x00, 0x01, 0x04}, list));
    const tlv_item *found = tlv_find(list, tag_event_present);
    // A fatal assertion, because the next line dereferences the pointer; tlv_find answers null for
    // a tag that is not in the list.
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(of(found->view()), bytes{0x04});
    EXPECT_EQ(tlv_find(list, tag_version), nullptr);
}

TEST(host_tlv_test, builds_every_reader_command) {
    struct command_case {
        const char *name;
        // std::function lets plain builder functions and lambdas with fixed arguments share one
        // table.
        std::function<bool(data_payload &)> build;
        bytes encoded;
    };
    // The length byte of a register write counts the register number as well as the value, so
    // register 63 with the value 60 has length 2 and an empty value has length 1. The timed LED
    // form adds two bytes of seconds to the two state bytes.
    const command_case cases[] = {
        {"identity", command_identity, {0x00, 0x00}},
        {"identity, short reply", command_identity_short, {0x01, 0x00}},
        {"version", command_version, {0x02, 0x00}},
        {"reader ID", command_reader_id, {0x03, 0x00}},
        {"output on", [](data_payload &p) { return command_output(p, true); }, {0x0A, 0x01, 0x01}},
        {"output off", [](data_payload &p) { return command_output(p, false); }, {0x0A, 0x01, 0x00}},
        {"reset", command_reset, {0x0B, 0x02, ZELKTCP_RESET_CONFIRMATION_0, ZELKTCP_RESET_CONFIRMATION_1}},
        {"load defaults", command_load_defaults, {0x0C, 0x00}},
        {"write register",
         [](data_payload &p) { return command_write_register(p, 0x63, bytes{0x60}); },
         {0x0D, 0x02, 0x63, /* register */ 0x60}},
        {"write register, empty value",
         [](data_payload &p) { return command_write_register(p, 0x60, {}); },
         {0x0D, 0x01, 0x60}},
        {"LED idle", command_led_idle, {0xD0, 0x00, 0x00}},
        {"LED", [](data_payload &p) { return command_led(p, 1, 2); }, {0xD0, 0x00, 0x02, 0x01, 0x02}},
        {"LED for 258 s",
         [](data_payload &p) { return command_led_timed(p, 4, 7, 0x0102); },
         {0xD0, 0x00, 0x04, 0x04, 0x07, 0x01, 0x02 /* seconds, big-endian */}},
        {"buzzer", [](data_payload &p) { return command_buzzer(p, buzzer_long); }, {0xD1, 0x00, 0x01, 0x01}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        data_payload payload;
        ASSERT_TRUE(c.build(payload));
        EXPECT_EQ(of(payload.view()), c.encoded) << "got " << hex_text(payload.view());
    }
}

// Builders append instead of replacing, so one payload can carry several requests in the order of
// the calls.
TEST(host_tlv_test, puts_several_commands_in_one_payload) {
    data_payload payload;
    ASSERT_TRUE(command_identity_short(payload));
    ASSERT_TRUE(command_version(payload));
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(of(payload.view()), (bytes{0x01, 0x00, 0x02, 0x00}));
}

// The kind depends on both tag and value: B0 00 is a presentation even when empty, whereas B1 00
// is a presentation with bytes and a removal without any.
TEST(host_tlv_test, recognises_tag_events) {
    struct event_case {
        const char *name;
        bytes payload;
        bool is_event;
        tag_event_kind kind;
        uint16_t tag;
        bytes tag_bytes;
    };
    const event_case cases[] = {
        {.name = "presented",
         .payload = {0xB0, 0x00, 0x04, 0x04, 0xA1, 0xB2, 0xC3},
         .is_event = true,
         .kind = tag_event_kind::presented,
         .tag = 0xB000,
         .tag_bytes = {0x04, 0xA1, 0xB2, 0xC3}},
        {.name = "presented, no bytes",
         .payload = {0xB0, 0x00, 0x00},
         .is_event = true,
         .kind = tag_event_kind::presented,
         .tag = 0xB000,
         .tag_bytes = {}},
        {.name = "presented, switched tag",
         .payload = {0xB1, 0x00, 0x02, 0x41, 0x42},
         .is_event = true,
         .kind = tag_event_kind::presented,
         .tag = 0xB100,
         .tag_bytes = {0x41, 0x42}},
        {.name = "removed",
         .payload = {0xB1, 0x00, 0x00},
         .is_event = true,
         .kind = tag_event_kind::removed,
         .tag = 0xB100,
         .tag_bytes = {}},
        {.name = "other second tag byte",
         .payload = {0xB0, 0x01, 0x01, 0xAA},
         .is_event = false,
         .kind = {},
         .tag = 0,
         .tag_bytes = {}},
        {.name = "reply, not an event",
         .payload = {0x01, 0x01, 0xAA},
         .is_event = false,
         .kind = {},
         .tag = 0,
         .tag_bytes = {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tlv_list list;
        ASSERT_TRUE(tlv_parse(c.payload, list));
        // Guards the access to the first item below.
        ASSERT_EQ(list.count, 1u);
        tag_event event;
        ASSERT_EQ(tag_event_from_tlv(list.items[0], event), c.is_event);
        // For anything but an event the expected kind, tag and bytes are mere placeholders, so
        // they are not compared.
        if (!c.is_event) continue;
        EXPECT_EQ(event.kind, c.kind);
        EXPECT_EQ(event.tag, c.tag);
        EXPECT_EQ(of(event.view()), c.tag_bytes);
    }
}

TEST(host_tlv_test, refuses_a_tag_event_above_32_bytes) {
    data_payload payload;
    // 33 value bytes plus three of header make 36, which fits the payload and parses well. The
    // refusal can then only come from the limit on tag bytes in an event.
    ASSERT_TRUE(tlv_append(payload, tag_event_present, bytes(33, 0x04)));
    tlv_list list;
    ASSERT_TRUE(tlv_parse(payload.view(), list));
    tag_event event;
    EXPECT_FALSE(tag_event_from_tlv(list.items[0], event));
}

} // namespace
