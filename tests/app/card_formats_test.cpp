// Card texts in the Wiegand formats: known cards, the parity bits, and every refusal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zelktcp/zelktcp_rdr_simul.h"

namespace {

// One card and the exact text the export must give for it. The name serves only to label a failing
// row through SCOPED_TRACE.
struct card_case {
    const char *name;
    const char *format;
    unsigned long facility;
    unsigned long number;
    // Upper-case hex of the card value, right-aligned in whole bytes, so leading zeros matter: 26
    // bits fill 4 bytes and give 8 digits, while 34, 35 and 37 bits fill 5 bytes and give 10.
    const char *text;
};

// The first row is a published example; the others were worked out bit by bit from the formats'
// layouts: fields, then each parity bit over the bits it covers.
const card_case known_cards[] = {
    {.name = "w26 100/12345", .format = "w26", .facility = 100, .number = 12345, .text = "02C86073"},
    {.name = "w26 all ones", .format = "w26", .facility = 255, .number = 65535, .text = "01FFFFFF"},
    {.name = "w26 zero", .format = "w26", .facility = 0, .number = 0, .text = "00000001"},
    {.name = "w34 1/1", .format = "w34", .facility = 1, .number = 1, .text = "0200020002"},
    {.name = "w35 1/1", .format = "w35", .facility = 1, .number = 1, .text = "0600200003"},
    {.name = "w37 1/1", .format = "w37", .facility = 1, .number = 1, .text = "1000100002"},
};

// For h10301 100/12345 the fields are 01100100 and 0011000000111001. The first 12 field bits hold
// five ones, so the even parity bit in front is 1; the last 12 hold four, so the odd one at the
// end is 1. Together that is 2C86073, padded to 02C86073.
TEST(card_formats_test, known_cards_give_their_tag_text) {
    for (const card_case &c : known_cards) {
        SCOPED_TRACE(c.name);
        char text[16];
        ASSERT_EQ(ZelkTcp_FormatCard(c.format, c.facility, c.number, text, sizeof text), 1);
        EXPECT_STREQ(text, c.text);
    }
}

// The parity bits of a format, as bit numbers (1: the first bit, most significant) that must add up to an
// odd or even count, the parity bit among them.
struct parity_rule {
    // Both ends belong to the run.
    unsigned first, last; // a run of bits
    unsigned skip_mod;    // 0: every bit of the run; 3: bits whose number % 3 == skip_rest are left out
    unsigned skip_rest;
    bool odd;
    unsigned at; // the parity bit, counted in too
};

// Where a format keeps its fields and which parity rules it obeys. The number field has no start
// of its own because it follows the facility field directly.
struct layout_case {
    const char *format;
    unsigned bits;
    unsigned facility_first, facility_bits, number_bits;
    // Rows with fewer than three rules leave the rest zero-filled, and rule_count keeps those from
    // being evaluated.
    parity_rule rules[3];
    unsigned rule_count;
};

const layout_case layouts[] = {
    {.format = "w26",
     .bits = 26,
     .facility_first = 2,
     .facility_bits = 8,
     .number_bits = 16,
     .rules = {{2, 13, 0, 0, false, 1}, {14, 25, 0, 0, true, 26}},
     .rule_count = 2},
    {.format = "w34",
     .bits = 34,
     .facility_first = 2,
     .facility_bits = 16,
     .number_bits = 16,
     .rules = {{2, 17, 0, 0, false, 1}, {18, 33, 0, 0, true, 34}},
     .rule_count = 2},
    {.format = "w35",
     .bits = 35,
     .facility_first = 3,
     .facility_bits = 12,
     .number_bits = 20,
     .rules = {{3, 34, 3, 2, false, 2}, {2, 33, 3, 1, true, 35}, {2, 35, 0, 0, true, 1}},
     .rule_count = 3},
    {.format = "w37",
     .bits = 37,
     .facility_first = 2,
     .facility_bits = 16,
     .number_bits = 19,
     .rules = {{2, 19, 0, 0, false, 1}, {19, 36, 0, 0, true, 37}},
     .rule_count = 2},
};

// The widest layout has 37 bits, more than an unsigned long holds on platforms where it is 32 bits
// wide.
unsigned long long value_of(const std::string &hex) {
    return std::stoull(hex, nullptr, 16);
}

// Decodes the text independently of the encoder, so a wrong shift or parity shows even for values
// without a known card text. The samples mix zero, single bits, patterns and full fields.
TEST(card_formats_test, fields_and_parity_bits_read_back_from_the_text) {
    const unsigned long samples[] = {0, 1, 2, 5, 100, 12345, 0x5A5A5, 0x7FFFF, 0xFFFFFFFF};
    for (const layout_case &layout : layouts) {
        SCOPED_TRACE(layout.format);
        for (unsigned long facility : samples) {
            for (unsigned long number : samples) {
                // Cuts the samples to the field widths, since wider values are refused: 0x5A5A5
                // becomes 0xA5 in an 8-bit facility, and 0xFFFFFFFF becomes all ones.
                facility &= (1ul << layout.facility_bits) - 1;
                number &= (1ul << layout.number_bits) - 1;
                char text[16];
                ASSERT_EQ(ZelkTcp_FormatCard(layout.format, facility, number, text, sizeof text), 1);
                EXPECT_EQ(std::strlen(text), 2 * ((layout.bits + 7) / 8)) << text;
                const unsigned long long value = value_of(text);
                EXPECT_EQ(value >> layout.bits, 0u) << text << ": more bits than the format has";
                // Bit 1 is the most significant bit of the format, not of the text: with 26 bits
                // it sits at shift 25, below the padding.
                const auto bit = [&](unsigned n) { return (value >> (layout.bits - n)) & 1; };
                unsigned long read_facility = 0;
                for (unsigned i = 0; i < layout.facility_bits; ++i)
                    read_facility = read_facility << 1 | bit(layout.facility_first + i);
                unsigned long read_number = 0;
                for (unsigned i = 0; i < layout.number_bits; ++i)
                    read_number = read_number << 1 | bit(layout.facility_first + layout.facility_bits + i);
                EXPECT_EQ(read_facility, facility) << text;
                EXPECT_EQ(read_number, number) << text;
                for (unsigned r = 0; r < layout.rule_count; ++r) {
                    const parity_rule &rule = layout.rules[r];
                    // The parity bit is counted here and skipped in the loop, so a run that
                    // contained it would not count it twice.
                    unsigned ones = bit(rule.at);
                    for (unsigned n = rule.first; n <= rule.last; ++n) {
                        if (n != rule.at && (rule.skip_mod == 0 || n % rule.skip_mod != rule.skip_rest))
                            ones += bit(n);
                    }
                    EXPECT_EQ(ones % 2 == 1, rule.odd) << text << ": parity bit " << rule.at;
                }
            }
        }
    }
}

// Arguments for one refused call. The size is signed, as in the export, so that a negative one can
// be passed.
struct refusal_case {
    const char *name;
    const char *format;
    unsigned long facility;
    unsigned long number;
    int size;
    bool null_text;
};

const refusal_case refusals[] = {
    {.name = "unknown format", .format = "w30", .facility = 1, .number = 1, .size = 16, .null_text = false},
    {.name = "null format", .format = nullptr, .facility = 1, .number = 1, .size = 16, .null_text = false},
    {.name = "null text", .format = "w26", .facility = 1, .number = 1, .size = 16, .null_text = true},
    {.name = "facility too wide",
     .format = "w26",
     .facility = 256,
     .number = 1,
     .size = 16,
     .null_text = false},
    {.name = "number too wide",
     .format = "w26",
     .facility = 1,
     .number = 65536,
     .size = 16,
     .null_text = false},
    {.name = "w35 company too wide",
     .format = "w35",
     .facility = 4096,
     .number = 1,
     .size = 16,
     .null_text = false},
    {.name = "w37 number too wide",
     .format = "w37",
     .facility = 1,
     .number = 1ul << 19,
     .size = 16,
     .null_text = false},
    {.name = "no room for the NUL",
     .format = "w26",
     .facility = 1,
     .number = 1,
     .size = 8,
     .null_text = false},
    {.name = "size 0", .format = "w26", .facility = 1, .number = 1, .size = 0, .null_text = false},
    {.name = "negative size", .format = "w26", .facility = 1, .number = 1, .size = -1, .null_text = false},
};

TEST(card_formats_test, refusals_write_nothing) {
    for (const refusal_case &c : refusals) {
        SCOPED_TRACE(c.name);
        char text[16];
        std::memset(text, '#', sizeof text);
        EXPECT_EQ(ZelkTcp_FormatCard(c.format, c.facility, c.number, c.null_text ? nullptr : text, c.size),
                  0);
        EXPECT_EQ(std::string(text, sizeof text), std::string(sizeof text, '#'));
    }
    char exact[9];
    EXPECT_EQ(ZelkTcp_FormatCard("w26", 100, 12345, exact, sizeof exact), 1) << "8 digits and the NUL";
    EXPECT_STREQ(exact, "02C86073");
}

} // namespace
