#include "app/card_formats.h"

#include <cstring>

namespace {

// Bits are numbered as the formats' descriptions number them: 1 is the first bit sent, the most
// significant one of the card value.
struct wiegand_format {
    const char *name;
    uint8_t bits;           // length of the card, parity bits included
    uint8_t facility_first; // first bit of the facility (company) field
    uint8_t facility_bits;
    uint8_t number_bits; // the number field follows the facility field
    // Parity bits: where each stands, whether the bits it covers (itself included) add up to an odd or an
    // even count, and the bits it covers as a mask over bit numbers (bit n of the mask is card bit n).
    struct parity {
        uint8_t at;
        bool odd;
        uint64_t covers;
    } parities[3];
    uint8_t parity_count; // in the order they are computed: a later one may cover an earlier one
};

constexpr uint64_t bits_from_to(unsigned first, unsigned last) {
    uint64_t mask = 0;
    for (unsigned bit = first; bit <= last; ++bit)
        mask |= uint64_t{1} << bit;
    return mask;
}

// The w35 pattern parities: every third bit left out, starting from `first_left_out`.
constexpr uint64_t pattern_from_to(unsigned first, unsigned last, unsigned first_left_out) {
    uint64_t mask = 0;
    for (unsigned bit = first; bit <= last; ++bit) {
        if (bit % 3 != first_left_out % 3) mask |= uint64_t{1} << bit;
    }
    return mask;
}

constexpr wiegand_format formats[] = {
    // 1 even parity over 2-13, 2-9 facility, 10-25 number, 26 odd parity over 14-25.
    {"w26", 26, 2, 8, 16, {{1, false, bits_from_to(2, 13)}, {26, true, bits_from_to(14, 25)}}, 2},
    // 1 even parity over 2-17, 2-17 facility, 18-33 number, 34 odd parity over 18-33.
    {"w34", 34, 2, 16, 16, {{1, false, bits_from_to(2, 17)}, {34, true, bits_from_to(18, 33)}}, 2},
    // 2 even parity over 3-4, 6-7, ... 33-34; 35 odd parity over 2-3, 5-6, ... 32-33; then 1 odd parity over
    // 2-35; 3-14 company, 15-34 number.
    {"w35",
     35,
     3,
     12,
     20,
     {{2, false, pattern_from_to(3, 34, 5)},
      {35, true, pattern_from_to(2, 33, 4)},
      {1, true, bits_from_to(2, 35)}},
     3},
    // 1 even parity over 2-19, 2-17 facility, 18-36 number, 37 odd parity over 19-36.
    {"w37", 37, 2, 16, 19, {{1, false, bits_from_to(2, 19)}, {37, true, bits_from_to(19, 36)}}, 2},
};

const wiegand_format *find_format(const char *name) {
    for (const wiegand_format &format : formats) {
        if (std::strcmp(format.name, name) == 0) return &format;
    }
    return nullptr;
}

// The card as bit numbers: bit n of the result is card bit n (1 to format.bits).
uint64_t card_bits(const wiegand_format &format, uint64_t facility, uint64_t number) {
    uint64_t bits = 0;
    const unsigned number_first = format.facility_first + format.facility_bits;
    for (unsigned i = 0; i < format.facility_bits; ++i) {
        if ((facility >> (format.facility_bits - 1 - i)) & 1)
            bits |= uint64_t{1} << (format.facility_first + i);
    }
    for (unsigned i = 0; i < format.number_bits; ++i) {
        if ((number >> (format.number_bits - 1 - i)) & 1) bits |= uint64_t{1} << (number_first + i);
    }
    for (uint8_t p = 0; p < format.parity_count; ++p) {
        const wiegand_format::parity &parity = format.parities[p];
        const bool ones_odd = (__builtin_popcountll(bits & parity.covers) & 1) != 0;
        if (ones_odd != parity.odd) bits |= uint64_t{1} << parity.at;
    }
    return bits;
}

} // namespace

bool card_format(const char *format_name, unsigned long facility, unsigned long number, char *text,
                 size_t size) {
    if (format_name == nullptr || text == nullptr) return false;
    const wiegand_format *format = find_format(format_name);
    if (format == nullptr) return false;
    if (facility >> format->facility_bits != 0 || number >> format->number_bits != 0) return false;
    const unsigned bytes = (format->bits + 7u) / 8u;
    if (size < 2u * bytes + 1u) return false;
    const uint64_t bits = card_bits(*format, facility, number);
    // Card bit n is value bit (bits - n): bit 1 the most significant.
    uint64_t value = 0;
    for (unsigned bit = 1; bit <= format->bits; ++bit) {
        if ((bits >> bit) & 1) value |= uint64_t{1} << (format->bits - bit);
    }
    constexpr char hex_digits[] = "0123456789ABCDEF";
    for (unsigned i = 0; i < 2u * bytes; ++i)
        text[i] = hex_digits[(value >> (4u * (2u * bytes - 1u - i))) & 0x0Fu];
    text[2u * bytes] = '\0';
    return true;
}
