// TLV encoding, the reader's command TLVs and the recognition of tag events.
#include <algorithm>
#include <cstring>

#include <zelktcp/host.h>

namespace zelktcp_host {

namespace {

// The first byte tells the two tag sizes apart: below 0x80 it is the whole tag, from 0x80 on a
// second byte follows.
constexpr uint16_t two_byte_tag_flag = 0x8000;
constexpr uint16_t one_byte_tag_limit = 0x80;
// The length field is a single byte.
constexpr size_t max_value_size = 255;
constexpr uint8_t reset_confirmation[] = {ZELKTCP_RESET_CONFIRMATION_0, ZELKTCP_RESET_CONFIRMATION_1};

size_t tag_size(uint16_t tag) {
    return tag >= two_byte_tag_flag ? 2 : 1;
}

// Encodes a request without a value: the tag followed by a length byte of 0.
bool command_empty(data_payload &payload, uint16_t tag) {
    return tlv_append(payload, tag, {});
}

} // namespace

// Tags from 0x80 to 0x7FFF have no encoding. Written as one byte, 0x90 would be read back as the
// first half of a two-byte tag, and 0x0123 would lose its upper byte.
bool tlv_tag_valid(uint16_t tag) {
    return tag < one_byte_tag_limit || tag >= two_byte_tag_flag;
}

// Every check comes before the first write, so a refused item leaves the payload unchanged.
// Repeated calls put several items into one payload.
bool tlv_append(data_payload &payload, uint16_t tag, std::span<const uint8_t> value) {
    if (!tlv_tag_valid(tag) || value.size() > max_value_size) return false;
    // Tag 0x8102 with a 3-byte value takes 2 + 1 + 3 = 6 bytes.
    const size_t size = tag_size(tag) + 1 + value.size();
    // Comparing with the room left relies on payload.length never exceeding max_payload_size; a
    // larger one would wrap the subtraction.
    if (size > max_payload_size - payload.length) return false;

    uint8_t *at = payload.bytes.data() + payload.length;
    if (tag_size(tag) == 2) *at++ = static_cast<uint8_t>(tag >> 8);
    *at++ = static_cast<uint8_t>(tag & 0xFF);
    *at++ = static_cast<uint8_t>(value.size());
    std::copy(value.begin(), value.end(), at);
    payload.length += size;
    return true;
}

// The payload must consist of whole items, and an empty one is valid with a count of 0. On false,
// `out` still holds the items read before the broken one.
bool tlv_parse(std::span<const uint8_t> payload, tlv_list &out) {
    out.count = 0;
    if (payload.size() > max_payload_size) return false;
    size_t at = 0;
    while (at < payload.size()) {
        uint16_t tag = payload[at++];
        // The bytes 81 02 01 05 read as tag 0x8102, length 1, value 05.
        if (tag >= one_byte_tag_limit) {
            if (at == payload.size()) return false;
            tag = static_cast<uint16_t>(tag << 8 | payload[at++]);
        }
        if (at == payload.size()) return false;
        const size_t length = payload[at++];
        // `at` is at most the payload size here, so the subtraction cannot wrap, and the copy
        // below stays inside the payload.
        if (length > payload.size() - at) return false;

        tlv_item &item = out.items[out.count++];
        item.tag = tag;
        item.length = static_cast<uint8_t>(length);
        std::memcpy(item.value.data(), payload.data() + at, length);
        at += length;
    }
    return true;
}

// The first of several items with the same tag wins. The pointer leads into `list`, so it must not
// outlive the list or be used after another parse into it.
const tlv_item *tlv_find(const tlv_list &list, uint16_t tag) {
    for (size_t i = 0; i < list.count; ++i) {
        if (list.items[i].tag == tag) return &list.items[i];
    }
    return nullptr;
}

bool command_identity(data_payload &payload) {
    return command_empty(payload, tag_identity);
}

bool command_identity_short(data_payload &payload) {
    return command_empty(payload, tag_identity_short);
}

bool command_version(data_payload &payload) {
    return command_empty(payload, tag_version);
}

bool command_reader_id(data_payload &payload) {
    return command_empty(payload, tag_reader_id);
}

bool command_output(data_payload &payload, bool on) {
    const uint8_t value[] = {static_cast<uint8_t>(on ? 1 : 0)};
    return tlv_append(payload, tag_output, value);
}

bool command_reset(data_payload &payload) {
    return tlv_append(payload, tag_reset, reset_confirmation);
}

bool command_load_defaults(data_payload &payload) {
    return command_empty(payload, tag_load_defaults);
}

bool command_write_register(data_payload &payload, uint8_t reg, std::span<const uint8_t> value) {
    std::array<uint8_t, max_payload_size> bytes{};
    // Checked before the copy into the fixed buffer. The 3 bytes are the register number and the
    // least that a tag and a length take; tlv_append still applies its own limits.
    if (value.size() > max_payload_size - 3) return false;
    bytes[0] = reg;
    std::copy(value.begin(), value.end(), bytes.begin() + 1);
    return tlv_append(payload, tag_write_register, {bytes.data(), value.size() + 1});
}

// The LED commands share one tag and differ in value length: 0 here, 2 in command_led and 4 in
// command_led_timed.
bool command_led_idle(data_payload &payload) {
    return command_empty(payload, tag_led);
}

bool command_led(data_payload &payload, uint8_t first_led, uint8_t second_led) {
    const uint8_t value[] = {first_led, second_led};
    return tlv_append(payload, tag_led, value);
}

// The seconds go high byte first: 300 is 0x012C and is sent as 01 2C.
bool command_led_timed(data_payload &payload, uint8_t first_led, uint8_t second_led, uint16_t seconds) {
    const uint8_t value[] = {first_led, second_led, static_cast<uint8_t>(seconds >> 8),
                             static_cast<uint8_t>(seconds & 0xFF)};
    return tlv_append(payload, tag_led, value);
}

bool command_buzzer(data_payload &payload, uint8_t pattern) {
    const uint8_t value[] = {pattern};
    return tlv_append(payload, tag_buzzer, value);
}

// Leaves `out` untouched on false, so it can be tried on one item after another.
bool tag_event_from_tlv(const tlv_item &item, tag_event &out) {
    if (item.tag != tag_event_present && item.tag != tag_event_switched) return false;
    // Bounds the copy into the event's own byte array.
    if (item.length > max_tag_bytes) return false;
    out.tag = item.tag;
    // Only an empty tag_event_switched means removal; an empty tag_event_present still counts as
    // presented.
    out.kind = item.tag == tag_event_switched && item.length == 0 ? tag_event_kind::removed
                                                                  : tag_event_kind::presented;
    out.length = item.length;
    std::memcpy(out.bytes.data(), item.value.data(), item.length);
    return true;
}

} // namespace zelktcp_host
