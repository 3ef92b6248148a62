// Tag presentations and removals reported to the host.
#pragma once
#include <cstdint>

constexpr uint8_t tag_text_limit = 67;   // characters kept from the application's text
constexpr uint8_t tag_format_parse = 1;  // the text is parsed by parse_hex_or_literal
constexpr uint8_t tag_bytes_limit = 32;

// Format byte, then the text (at most 67 characters, 68 after the checksum) and its NUL.
struct tag_record {
    uint8_t format;
    char text[tag_text_limit + 2];
};

// The tag-present path of the loaded reader: "Tag:" line, optional checksum, event queued when allowed.
void tag_present(tag_record &record);

// The tag-removed path of the loaded reader: removal event queued when register 0x60 asks for it.
void tag_removed();

// Writes the "Tag: <text>" console line.
void tag_print(const char *text);

// Rewrites the text as the XOR checksum of its pairs in two hex digits, then the pairs.
void tag_checksum(tag_record &record);

// Converts the text and queues the presence event.
void tag_send(const tag_record &record);

// Converts tag text (hex pairs, or '@' and literal characters) into at most 32 bytes; the count.
uint8_t parse_hex_or_literal(const char *text, uint8_t *out);

// The byte of two hex digit characters; any other character counts as digit 0.
uint8_t hex_pair_value(const char *pair);
