// Hex byte pairs as the tools take them from people, files and the environment (keys, reader IDs, register
// values): two hex digits per byte in either letter case, nothing or blanks, tabs or colons between pairs
// ("00 80", "0080", "00:80"), the separators of a tag's text.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

// The value of a hex digit, -1 for any other character.
int hex_digit_value(char c);

// True for a character allowed between pairs: blank, tab or colon.
bool hex_pair_separator(char c);

// Appends the bytes of `text` to `out`. False, `out` unchanged, for any other character or a digit without
// its partner.
bool parse_hex_bytes(std::string_view text, std::vector<uint8_t> &out);
