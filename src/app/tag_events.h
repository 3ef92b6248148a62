// Tag presentations and removals reported to the host.
#pragma once
#include <cstdint>

#include "zelktcp/zelktcp_wire.h"

constexpr uint8_t tag_text_limit = 67; // characters kept from the application's text
constexpr uint8_t tag_bytes_limit = ZELKTCP_TAG_BYTES_MAX;

// The NUL-terminated text: at most 67 characters, 68 after the checksum.
struct tag_record {
    char text[tag_text_limit + 2];
};

// The tag-present path of the loaded reader: the "Tag:" line with the text as given, the checksum when
// register 0x6A is tag_checksum_mode, then the presence event unless register 0x60 suppresses events.
void tag_present(tag_record &record);

// The tag-removed path of the loaded reader: the empty 0xB1 0x00 event, only when register 0x60 reports
// removals and does not suppress events. Writes no console line.
void tag_removed();

// Writes the console line "Tag: <text>\n", whatever trace_flags holds.
void tag_print(const char *text);

// Rewrites the text as the XOR of hex_pair_value over its pairs, in two upper-case hex digits, followed
// by those pairs; no separators are skipped and a last unpaired character is dropped.
void tag_checksum(tag_record &record);

// Converts the text with parse_hex_or_literal and queues the presence event: tag 0xB1 0x00 when register
// 0x60 reports removals, else 0xB0 0x00. A refused event is lost.
void tag_send(const tag_record &record);

// Converts tag text into at most tag_bytes_limit bytes in `out` and returns the count. Leading TAB, space,
// ':' and '=' are skipped; '@' then gives the following characters literally; otherwise each pair of
// characters is one byte, separated by any run of TAB, space, '.' and ':', and an unpaired last
// character is dropped.
uint8_t parse_hex_or_literal(const char *text, uint8_t *out);

// The byte of the two characters at `pair`; a character that is not a hex digit counts as digit 0.
uint8_t hex_pair_value(const char *pair);
