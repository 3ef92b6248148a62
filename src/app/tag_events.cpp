#include "app/tag_events.h"

#include <cstring>

#include "app/config_registers.h"
#include "app/outbound.h"
#include "core/context_switch.h"
#include "core/reader_context.h"
#include "trace/console.h"
#include "zelktcp/zelktcp_wire.h"

namespace {

constexpr uint8_t tag_suppress_bits = 0x03; // register 0x60 first byte: no tag events at all
constexpr uint8_t tag_removal_bit = 0x80;   // register 0x60 second byte: removals sent, presence as 0xB1
constexpr uint8_t tag_present_tag1 = ZELKTCP_TLV_TAG_PRESENTED >> 8;
// Presence while removals are reported, and every removal.
constexpr uint8_t tag_reported_tag1 = ZELKTCP_TLV_TAG_SWITCHED >> 8;
constexpr uint8_t tag_event_tag2 = ZELKTCP_TLV_TAG_PRESENTED & 0xFF;
constexpr char literal_mark = '@';

constexpr char hex_digits[] = "0123456789ABCDEF";

bool events_suppressed() {
    return (working_set.config.tag_control[0] & tag_suppress_bits) != 0;
}

bool removals_reported() {
    return (working_set.config.tag_control[1] & tag_removal_bit) != 0;
}

bool is_leading_separator(char c) {
    return c == '\t' || c == ' ' || c == ':' || c == '=';
}

bool is_pair_separator(char c) {
    return c == '\t' || c == ' ' || c == '.' || c == ':';
}

uint8_t hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    return 0;
}

} // namespace

void tag_present(tag_record &record) {
    ZELKTCP_CHECK_RULE(in_reader_context(), reader_logic_rule);
    tag_print(record.text);
    if (working_set.config.tag_checksum == tag_checksum_mode) tag_checksum(record);
    if (events_suppressed()) {
        ++working_set.counters.tags_dropped;
        return;
    }
    tag_send(record);
}

void tag_removed() {
    ZELKTCP_CHECK_RULE(in_reader_context(), reader_logic_rule);
    if (!removals_reported()) return;
    const bool sent = !events_suppressed() && push_reply_tlv2(0, nullptr, tag_reported_tag1, tag_event_tag2);
    ++(sent ? working_set.counters.tags_sent : working_set.counters.tags_dropped);
}

void tag_print(const char *text) {
    console_line("Tag: %s\n", text);
}

// Puts the XOR of the hex pairs in front of the text: "1234" gives 0x12 ^ 0x34 = 0x26, so
// "261234". An odd last character is lost: "12345" also becomes "261234".
void tag_checksum(tag_record &record) {
    // At most tag_text_limit characters are walked, so the rewritten text fits the record.
    size_t walked = 0;
    while (walked + 1 < tag_text_limit && record.text[walked] != '\0' && record.text[walked + 1] != '\0') {
        walked += 2;
    }
    uint8_t checksum = 0;
    for (size_t i = 0; i < walked; i += 2)
        checksum ^= hex_pair_value(record.text + i);
    // Built apart because the digits move up two places within the same array.
    char rewritten[sizeof record.text];
    rewritten[0] = hex_digits[checksum >> 4];
    rewritten[1] = hex_digits[checksum & 0x0F];
    std::memcpy(rewritten + 2, record.text, walked);
    rewritten[2 + walked] = '\0';
    std::memcpy(record.text, rewritten, walked + 3);
}

void tag_send(const tag_record &record) {
    uint8_t bytes[tag_bytes_limit];
    const uint8_t count = parse_hex_or_literal(record.text, bytes);
    const uint8_t tag1 = removals_reported() ? tag_reported_tag1 : tag_present_tag1;
    const bool sent = push_reply_tlv2(count, bytes, tag1, tag_event_tag2);
    ++(sent ? working_set.counters.tags_sent : working_set.counters.tags_dropped);
}

// "04:A2" gives 0x04, 0xA2, and "@AB" gives the characters' own codes, 0x41, 0x42. `out` must hold
// tag_bytes_limit bytes; longer text is cut there, and an unpaired last digit is ignored.
uint8_t parse_hex_or_literal(const char *text, uint8_t *out) {
    while (is_leading_separator(*text))
        ++text;
    uint8_t count = 0;
    if (*text == literal_mark) {
        for (++text; *text != '\0' && count < tag_bytes_limit; ++text)
            out[count++] = static_cast<uint8_t>(*text);
        return count;
    }
    while (text[0] != '\0' && text[1] != '\0') {
        out[count++] = hex_pair_value(text);
        if (count == tag_bytes_limit) return count;
        text += 2;
        while (is_pair_separator(*text))
            ++text;
    }
    return count;
}

// A character that is not a hex digit counts as 0, so "G1" gives 0x01 and no error is reported.
uint8_t hex_pair_value(const char *pair) {
    return static_cast<uint8_t>(hex_digit_value(pair[0]) << 4 | hex_digit_value(pair[1]));
}
