// Tag texts of cards in the standard Wiegand formats, as a host's card reader head would deliver them.
#pragma once
#include <cstddef>
#include <cstdint>

// Writes the upper-case hex text of the card `number` of `facility` (the company code in w35) in
// `format` ("w26" 26 bits, "w34" 34, "w35" 35, "w37" 37): the bits with their parity bits,
// right-justified in whole bytes, NUL-terminated. False, nothing written, for an unknown format, a value
// too wide for its field, a null pointer or fewer than `size` bytes for the text and its NUL.
[[nodiscard]] bool card_format(const char *format, unsigned long facility, unsigned long number, char *text,
                               size_t size);
