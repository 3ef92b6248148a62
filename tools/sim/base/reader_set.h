// Sets of readers as the --readers option and the readers command write them ("0-3,7", "all"), and the
// reader a library line belongs to, for the output filter.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// One bit per reader, bit N for reader N.
using reader_set = uint64_t;
constexpr reader_set every_reader = ~reader_set{0};

// Parses "all" or a list of readers and ranges separated by commas, such as "0-3,7" (each 0 to 63, a
// range's first not above its last). False, `set` unchanged, on anything else.
bool parse_reader_set(std::string_view text, reader_set &set);

// The set in the form parse_reader_set reads, ranges joined: "0-3,7", "all", or "none".
std::string reader_set_text(reader_set set);

bool reader_set_has(reader_set set, int reader);

// A reader number as the console and the options write it: one or two digits, 0 to 63.
bool parse_reader_number(std::string_view text, int &reader);

// The reader of a library line that starts "RDRnn:", or -1 for a line of no reader.
int library_line_reader(std::string_view line);
