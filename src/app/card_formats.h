// Tag texts of cards in the standard Wiegand formats, as a host's card reader head would deliver them.
#pragma once
#include <cstddef>
#include <cstdint>

// Writes the upper-case hex text of the card `number` of `facility` (the company code in c1k35) in
// `format` ("h10301" 26 bits, "h10306" 34, "c1k35" 35, "h10304" 37): the bits with their parity bits,
// right-justified in whole bytes, NUL-terminated. False, nothing written, for an unknown format, a value
// too wide for its field, a null pointer or fewer than `size` bytes for the text and its NUL.
[[nodiscard]] bool card_format(const char *format, unsigned long facility, unsigned long number, char *text,
                               size_t size);
