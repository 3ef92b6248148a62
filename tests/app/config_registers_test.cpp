/*
 * Checks how register writes, the default values and the configuration export change a reader's
 * stored configuration. The direct tests open a reader_scope, fill working_set.config with a
 * distinctive preset, make the call and compare a snapshot of the registers with the expected one.
 * The export tests open no scope: they enable a reader, push a value and look at the saved context
 * in reader_table. Because the comparison covers all the registers in the snapshot, a write that
 * spills into a neighbour fails as surely as one that stores the wrong value.
 */
#include "app/config_registers.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "core/context_switch.h"
#include "core/reader_table.h"
#include "support/library_fixture.h"

namespace {

// Registers are written inside the context of this reader, the way the export and the commands do.
constexpr uint8_t config_reader = 9;

// The registers that have storage, as one comparable record.
struct register_values {
    // The member names carry the register numbers. Register 0x71 is held as a number, the others
    // as single bytes or byte arrays.
    uint8_t r60[2], r61, r62, r63, r64, r6a, r6e;
    uint16_t r71;
    uint8_t ra2[8], ra3[8];
    // Compares member by member, arrays included, so padding bytes have no say as they would with
    // memcmp.
    bool operator==(const register_values &) const = default;
};

// Copies the registers out of the block, so the result stays valid after the reader_scope has
// ended or the block has changed. A register newly given storage must be added here, in
// load_preset and in the output operator, or the tests will not notice changes to it.
register_values values_of(const config_block &config) {
    register_values values{};
    std::memcpy(values.r60, config.tag_control, 2);
    values.r61 = config.reg_61;
    values.r62 = config.reg_62;
    values.r63 = config.led_mode_register;
    values.r64 = config.buzzer_register;
    values.r6a = config.tag_checksum;
    values.r6e = config.reg_6e;
    values.r71 = config.reg_71;
    std::memcpy(values.ra2, config.reg_a2, 8);
    std::memcpy(values.ra3, config.reg_a3, 8);
    return values;
}

// Lets GoogleTest print the registers by name when a comparison fails, instead of a raw byte dump.
// It has to stay in the namespace of register_values to be found by argument-dependent lookup.
std::ostream &operator<<(std::ostream &out, const register_values &v) {
    char text[200];
    // The text is 92 characters long, well within the buffer.
    std::snprintf(text, sizeof text,
                  "60=%02X %02X 61=%02X 62=%02X 63=%02X 64=%02X 6A=%02X 6E=%02X 71=%04X "
                  "A2=%02X%02X%02X%02X%02X%02X%02X%02X "
                  "A3=%02X%02X%02X%02X%02X%02X%02X%02X",
                  v.r60[0], v.r60[1], v.r61, v.r62, v.r63, v.r64, v.r6a, v.r6e, v.r71, v.ra2[0], v.ra2[1],
                  v.ra2[2], v.ra2[3], v.ra2[4], v.ra2[5], v.ra2[6], v.ra2[7], v.ra3[0], v.ra3[1], v.ra3[2],
                  v.ra3[3], v.ra3[4], v.ra3[5], v.ra3[6], v.ra3[7]);
    return out << text;
}

// A value in every register, so that a write that touches the wrong one shows.
const register_values preset = {.r60 = {0xA0, 0xA1},
                                .r61 = 0xB1,
                                .r62 = 0xB2,
                                .r63 = 0xB3,
                                .r64 = 0xB4,
                                .r6a = 0xBA,
                                .r6e = 0xBE,
                                .r71 = 0xC0C1,
                                .ra2 = {1, 2, 3, 4, 5, 6, 7, 8},
                                .ra3 = {9, 10, 11, 12, 13, 14, 15, 16}};

// Call this inside a reader_scope, since it writes to the working set. It assigns the fields
// directly rather than through config_write_register, so an error in the function under test
// cannot distort the starting values.
void load_preset() {
    config_block &config = working_set.config;
    std::memcpy(config.tag_control, preset.r60, 2);
    config.reg_61 = preset.r61;
    config.reg_62 = preset.r62;
    config.led_mode_register = preset.r63;
    config.buzzer_register = preset.r64;
    config.tag_checksum = preset.r6a;
    config.reg_6e = preset.r6e;
    config.reg_71 = preset.r71;
    std::memcpy(config.reg_a2, preset.ra2, 8);
    std::memcpy(config.reg_a3, preset.ra3, 8);
}

// Readers are enabled on ports here only so that the export accepts them; nothing is started.
class config_registers_test : public library_test {
  protected:
    // The base fixture is set up first, then the library. A fatal failure in init_library ends
    // only that function; the macro makes SetUp return too, and GoogleTest then skips the test
    // body.
    void SetUp() override {
        library_test::SetUp();
        ASSERT_NO_FATAL_FAILURE(init_library());
    }
};

// One write and its effect, stated as a change to the preset, so a row names only what differs and
// everything else is expected to stay.
struct write_case {
    const char *name;
    uint8_t register_number;
    std::vector<uint8_t> value;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*expect)(register_values &); // turns the preset into the expected registers
};

const write_case write_cases[] = {
    {.name = "0x71 from two bytes, big-endian",
     .register_number = 0x71,
     .value = {0x01, 0x02},
     .expect = [](register_values &v) { v.r71 = 258; }},
    {.name = "0x71 from one byte keeps its value",
     .register_number = 0x71,
     .value = {0x07},
     .expect = [](register_values &) {}},
    {.name = "0x71 from three bytes takes the first two",
     .register_number = 0x71,
     .value = {0x12, 0x34, 0x56},
     .expect = [](register_values &v) { v.r71 = 0x1234; }},
    {.name = "0xA2 from three bytes, five zeros follow",
     .register_number = 0xA2,
     .value = {0x5A, 0x6B, 0x7C},
     .expect =
         [](register_values &v) {
             // The bytes not supplied become zero rather than keeping the preset: 1 to 8 turn into
             // 5A 6B 7C and five zeros. This differs from 0x60, where missing bytes leave the old
             // ones in place.
             const uint8_t expected[8] = {0x5A, 0x6B, 0x7C, 0, 0, 0, 0, 0};
             std::memcpy(v.ra2, expected, 8);
         }},
    {.name = "0xA2 from ten bytes keeps the first eight",
     .register_number = 0xA2,
     .value = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A},
     .expect =
         [](register_values &v) {
             // The surplus 29 and 2A are dropped. Had they run on into 0xA3, the unchanged ra3 in
             // the expected record would reveal it.
             const uint8_t expected[8] = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};
             std::memcpy(v.ra2, expected, 8);
         }},
    {.name = "0xA2 from no byte is cleared",
     .register_number = 0xA2,
     .value = {},
     .expect = [](register_values &v) { std::memset(v.ra2, 0, 8); }},
    {.name = "0xA3 from two bytes",
     .register_number = 0xA3,
     .value = {0xEE, 0xFF},
     .expect =
         [](register_values &v) {
             // The preset 9 and 10 are replaced, and 11 to 16 are cleared.
             const uint8_t expected[8] = {0xEE, 0xFF, 0, 0, 0, 0, 0, 0};
             std::memcpy(v.ra3, expected, 8);
         }},
    {.name = "0x60 from one byte changes only the first",
     .register_number = 0x60,
     .value = {0x03},
     .expect = [](register_values &v) { v.r60[0] = 0x03; }},
    {.name = "0x60 from three bytes ignores the third",
     .register_number = 0x60,
     .value = {0x01, 0x80, 0x55},
     .expect =
         [](register_values &v) {
             // Two bytes are all this register holds; the third, 0x55, must not reach a neighbour.
             v.r60[0] = 0x01;
             v.r60[1] = 0x80;
         }},
    {.name = "0x60 from no byte is unchanged",
     .register_number = 0x60,
     .value = {},
     .expect = [](register_values &) {}},
    {.name = "0x61 takes the first byte",
     .register_number = 0x61,
     .value = {0x11, 0x99},
     .expect = [](register_values &v) { v.r61 = 0x11; }},
    {.name = "0x62",
     .register_number = 0x62,
     .value = {0x12},
     .expect = [](register_values &v) { v.r62 = 0x12; }},
    {.name = "0x63",
     .register_number = 0x63,
     .value = {0x60},
     .expect = [](register_values &v) { v.r63 = 0x60; }},
    {.name = "0x64",
     .register_number = 0x64,
     .value = {0xC0},
     .expect = [](register_values &v) { v.r64 = 0xC0; }},
    {.name = "0x6A",
     .register_number = 0x6A,
     .value = {0x02},
     .expect = [](register_values &v) { v.r6a = 0x02; }},
    {.name = "0x6E",
     .register_number = 0x6E,
     .value = {0x6E},
     .expect = [](register_values &v) { v.r6e = 0x6E; }},
    {.name = "one-byte register from no byte is unchanged",
     .register_number = 0x64,
     .value = {},
     .expect = [](register_values &) {}},
    {.name = "0x65 has no storage",
     .register_number = 0x65,
     .value = {0x01, 0x02},
     .expect = [](register_values &) {}},
    {.name = "0x70 has no storage",
     .register_number = 0x70,
     .value = {0x01, 0x02},
     .expect = [](register_values &) {}},
    {.name = "0x72 has no storage",
     .register_number = 0x72,
     .value = {0x01, 0x02},
     .expect = [](register_values &) {}},
    {.name = "0x5F has no storage",
     .register_number = 0x5F,
     .value = {0x01},
     .expect = [](register_values &) {}},
    {.name = "0xA4 has no storage",
     .register_number = 0xA4,
     .value = {0x01},
     .expect = [](register_values &) {}},
};

// The scope and the preset are renewed for each row, so no row depends on what an earlier one
// wrote.
TEST_F(config_registers_test, each_write_changes_exactly_the_bytes_of_its_table_row) {
    for (const write_case &c : write_cases) {
        SCOPED_TRACE(c.name);
        reader_scope scope(config_reader);
        load_preset();
        register_values expected = preset;
        c.expect(expected);
        // The length parameter is one byte wide; the longest value in the table has 10 bytes, so
        // the cast loses nothing.
        config_write_register(c.register_number, c.value.data(), static_cast<uint8_t>(c.value.size()));
        EXPECT_EQ(values_of(working_set.config), expected);
    }
}

// The stated length is ignored when the pointer is null. The outcome is then that of an empty
// value: 0xA3 is cleared, while 0x61 and 0x71 lack the bytes they need and keep 0xB1 and 0xC0C1.
TEST_F(config_registers_test, a_null_value_counts_as_no_bytes) {
    reader_scope scope(config_reader);
    load_preset();
    register_values expected = preset;
    std::memset(expected.ra3, 0, 8);
    config_write_register(0xA3, nullptr, 8);
    config_write_register(0x61, nullptr, 1);
    config_write_register(0x71, nullptr, 2);
    EXPECT_EQ(values_of(working_set.config), expected);
}

// Starting from the nonzero preset matters for the defaults that are zero: 0x60, 0x6A, 0xA2 and
// 0xA3 would pass on a fresh block even if nothing had written them.
TEST_F(config_registers_test, the_defaults_replace_every_register) {
    const register_values defaults = {.r60 = {0x00, 0x00},
                                      .r61 = 0x05,
                                      .r62 = 0x14,
                                      .r63 = 0x0F,
                                      .r64 = 0x12,
                                      .r6a = 0x00,
                                      .r6e = 0xC4,
                                      .r71 = 0x0019,
                                      .ra2 = {},
                                      .ra3 = {}};
    reader_scope scope(config_reader);
    load_preset();
    config_load_defaults();
    EXPECT_EQ(values_of(working_set.config), defaults);
}

// Initialisation leaves zeros, not the defaults: 0x61 reads 0 here, but 5 after
// config_load_defaults.
TEST_F(config_registers_test, every_register_is_zero_after_initialisation) {
    for (uint8_t reader = 0; reader < reader_count; ++reader) {
        reader_scope scope(reader);
        EXPECT_EQ(values_of(working_set.config), register_values{}) << "reader " << int(reader);
    }
}

// The export has saved the new value by the time it returns, so it can be read from reader_table:
// 0x01 0x02 gives 0x0102, which is 258. Reader 8 is enabled as well, so its 0 shows that the write
// went to one reader alone.
TEST_F(config_registers_test, push_config_writes_the_register_of_that_reader_only) {
    ASSERT_EQ(ZelkTcp_EnableReader(7, 4107), 1);
    ASSERT_EQ(ZelkTcp_EnableReader(8, 4108), 1);
    const uint8_t value[] = {0x01, 0x02};
    EXPECT_EQ(ZelkTcp_ReaderPushConfig(7, 0x71, value, 2), 1);
    EXPECT_EQ(reader_table[7].saved_context.config.reg_71, 258);
    EXPECT_EQ(reader_table[8].saved_context.config.reg_71, 0);
}

// A result of 1 means the call was accepted, not that a value was stored.
TEST_F(config_registers_test, push_config_of_a_register_without_storage_succeeds_and_changes_nothing) {
    ASSERT_EQ(ZelkTcp_EnableReader(7, 4107), 1);
    const uint8_t value[] = {0x42};
    // A copy, not a reference, since the call could otherwise change both sides of the comparison.
    const config_block before = reader_table[7].saved_context.config;
    EXPECT_EQ(ZelkTcp_ReaderPushConfig(7, 0x65, value, 1), 1);
    EXPECT_EQ(values_of(reader_table[7].saved_context.config), values_of(before));
}

// The export is stricter than config_write_register, which takes a null pointer as an empty value:
// here null with length 1 is refused with 0.
TEST_F(config_registers_test, push_config_refuses_register_ff_and_a_null_value) {
    ASSERT_EQ(ZelkTcp_EnableReader(7, 4107), 1);
    const uint8_t value[] = {0x42};
    EXPECT_EQ(ZelkTcp_ReaderPushConfig(7, 0xFF, value, 1), 0);
    EXPECT_EQ(ZelkTcp_ReaderPushConfig(7, 0x61, nullptr, 1), 0);
    EXPECT_EQ(reader_table[7].saved_context.config.reg_61, 0);
}

} // namespace
