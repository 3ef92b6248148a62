// Configuration registers as the next operation sees them, set either by the application before the start
// (plain session) or by an administrator's command 0x0D (secure session): led_mode, buzzer durations and
// the tag event forms of registers 0x60 and 0x6A.
#include <cstdio>
#include <string>
#include <vector>

#include "app_session.h"
#include "zelktcp/zelktcp_rdr_simul.h"

namespace zh = zelktcp_host;

namespace {

using app_register_test = register_setting_test;

// One value of register 0x63 and the LED calls it must lead to. In the first number of a call the
// lowest hex digit is the first LED, the next the second and the third digit the third LED: 102 is
// first LED 2, second 0, third 1.
struct led_mode_case {
    const char *name;
    uint8_t reg_63;
    // The idle and the unlimited command give two calls each, the second with time FFFF. The timed
    // command gives one, where BB8 is 3000, the 3 s in milliseconds.
    const char *calls; // led_log of idle, 02 00 unlimited, then 01 01 for 3 s
};

// Only bits 5 and 6 select the mode. 0x0F and 0x9F have both clear and so repeat the calls of mode
// 00, while 0xFF has both set and repeats those of mode 60. Outside mode 60 the third LED is lit
// by the idle command at most; in mode 60 it is 1 in all the calls.
const led_mode_case led_mode_cases[] = {
    {"mode 00", 0x00, "500/0/300 500/FFFF/500 2/0/300 2/FFFF/2 11/BB8/300"},
    {"mode 20", 0x20, "100/0/300 100/FFFF/100 2/0/300 2/FFFF/2 11/BB8/300"},
    {"mode 40", 0x40, "0/0/300 0/FFFF/0 2/0/300 2/FFFF/2 11/BB8/300"},
    {"mode 60", 0x60, "100/0/300 100/FFFF/100 102/0/300 102/FFFF/102 111/BB8/300"},
    {"default 0F is mode 00", 0x0F, "500/0/300 500/FFFF/500 2/0/300 2/FFFF/2 11/BB8/300"},
    {"bits outside 5 and 6 do not count", 0x9F, "500/0/300 500/FFFF/500 2/0/300 2/FFFF/2 11/BB8/300"},
    {"all bits is mode 60", 0xFF, "100/0/300 100/FFFF/100 102/0/300 102/FFFF/102 111/BB8/300"},
};

// Each command is the tag D0 00, a length byte and the value. The time limit is two bytes, high
// byte first, so 00 03 is 3 s.
const std::vector<uint8_t> led_commands = {
    0xD0, 0x00, 0x00,                         // idle
    0xD0, 0x00, 0x02, 0x02, 0x00,             // first LED 2, second 0, no time limit
    0xD0, 0x00, 0x04, 0x01, 0x01, 0x00, 0x03, // both 1 for 3 s
};

// Sends the same three commands under each register value and compares the whole LED log, so an
// extra or missing call fails as well as a wrong one.
TEST_P(app_register_test, led_mode_decides_the_third_led_of_the_next_led_command) {
    std::vector<register_set> sets;
    for (const led_mode_case &c : led_mode_cases)
        sets.push_back({{0x63, {c.reg_63}}});
    // The sets are in the order of the table, so one index picks the case, its registers and its
    // reader.
    prepare(sets);
    for (size_t i = 0; i < sets.size(); ++i) {
        const led_mode_case &c = led_mode_cases[i];
        SCOPED_TRACE(c.name);
        // A fatal failure inside a helper only returns from that helper; the wrapper ends the test
        // here instead of going on without a session.
        ASSERT_NO_FATAL_FAILURE(enter_case(i));
        // Opening a session makes LED calls of its own, which would otherwise stand at the front
        // of the log.
        clear_events();
        ASSERT_NO_FATAL_FAILURE(exchange(host(), led_commands));
        EXPECT_EQ(led_log(reader_of_case(i)), c.calls);
    }
}

// Bit 7 of register 0x64 changes code 2 from 200 to 500 and bit 6 changes code 3 from 700 to 1200.
// Code 1 stays at 5000 and an unlisted code gives 0.
struct buzzer_register_case {
    const char *name;
    uint8_t reg_64;
    const char *durations; // of codes 1, 2, 3 and 9
};

// 0x3F sets all the bits except 7 and 6, and 0x12 also has those two clear, so both must give the
// short durations.
const buzzer_register_case buzzer_register_cases[] = {
    {"short durations", 0x00, "5000 200 700 0"},           {"bit 7 lengthens code 2", 0x80, "5000 500 700 0"},
    {"bit 6 lengthens code 3", 0x40, "5000 200 1200 0"},   {"bits 7 and 6", 0xC0, "5000 500 1200 0"},
    {"other bits change nothing", 0x3F, "5000 200 700 0"}, {"default 12", 0x12, "5000 200 700 0"},
};

const std::vector<uint8_t> buzzer_commands = {
    0xD1, 0x00, 0x01, 0x01, // code 1
    0xD1, 0x00, 0x01, 0x02, // code 2
    0xD1, 0x00, 0x01, 0x03, // code 3
    0xD1, 0x00, 0x01, 0x09, // any other code
};

// All four codes go out in one block, so the log holds their durations in the order of the
// commands.
TEST_P(app_register_test, register_64_decides_the_next_buzzer_durations) {
    std::vector<register_set> sets;
    for (const buzzer_register_case &c : buzzer_register_cases)
        sets.push_back({{0x64, {c.reg_64}}});
    prepare(sets);
    for (size_t i = 0; i < sets.size(); ++i) {
        const buzzer_register_case &c = buzzer_register_cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(enter_case(i));
        clear_events();
        ASSERT_NO_FATAL_FAILURE(exchange(host(), buzzer_commands));
        // exchange has waited for the version reply, so the buzzer commands have run by now and
        // the log can be read without a delay.
        EXPECT_EQ(buzzer_log(reader_of_case(i)), c.durations);
    }
}

struct tag_case {
    std::string name;
    // Bit 0 or 1 of the first byte suppresses both events. Otherwise bit 7 of the second byte
    // turns on removal events and changes the first byte of a presence event from B0 to B1.
    uint8_t control_first, control_second; // register 0x60
    // Only the value 2 puts a checksum in front of the bytes. It is the XOR of the digit pairs:
    // 04, A1, B2 and C3 give D4. Characters that are not hex digits count as 0 there, so 04:A1 is
    // taken as 04 and 0A, which gives 0E, and the last digit is dropped.
    uint8_t checksum;                      // register 0x6A
    std::string text;
    // A plain pointer, so the string behind it must outlive the table.
    const char *presence; // the event's payload in hex, or null when none is sent
    const char *removal;
};

// Hex pairs 00, 01, ... of `count` bytes: the text, and its bytes as the event shows them.
std::string counting_pairs(int count) {
    std::string text;
    char pair[4];
    for (int i = 0; i < count; ++i) {
        std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned char>(i));
        text += pair;
    }
    return text;
}

std::string counting_hex(int first, int count) {
    std::string hex;
    char pair[4];
    for (int i = first; i < first + count; ++i) {
        std::snprintf(pair, sizeof pair, "%02X", i);
        hex += pair;
    }
    return hex;
}

// Event payloads of the longer cases.
const std::string first_32_pairs = "B00020" + counting_hex(0x00, 32);
const std::string first_32_literal = "B00020" + counting_hex(0x41, 32);
// The export keeps 67 characters: pairs 00 to 20 and one unpaired digit. Their checksum is 0x20, then
// the first 31 pairs fill the 32 bytes.
const std::string checksum_then_31_pairs = "B0002020" + counting_hex(0x00, 31);

// The at sign marks the rest as literal characters, here 0x41 to 0x68. With 41 characters the text
// stays under the 67 the export keeps, so only the event's limit of 32 bytes cuts it.
std::string literal_of_40() {
    std::string text = "@";
    for (int i = 0; i < 40; ++i)
        text += static_cast<char>(0x41 + i);
    return text;
}

const char card_event[] = "B0000404A1B2C3";
const char card_event_b1[] = "B1000404A1B2C3";
const char removal_event[] = "B10000";

const std::vector<tag_case> tag_cases = {
    {.name = "hex pairs",
     .control_first = 0x00,
     .control_second = 0x00,
     .checksum = 0,
     .text = "04A1B2C3",
     .presence = card_event,
     .removal = nullptr},
    {.name = "blanks between pairs",
     .control_first = 0x00,
     .control_second = 0x00,
     .checksum = 0,
     .text = "04 A1 B2 C3",
     .presence = card_event,
     .removal = nullptr},
    {.name = "colons between pairs",
     .control_first = 0x00,
     .control_second = 0x00,
     .checksum = 0,
     .text = "04:A1:B2:C3",
     .presence = card_event,
     .removal = nullptr},
    {.name = "dots and lower case",
     .control_first = 0x00,
     .control_second = 0x00,
     .checksum = 0,
     .text = "04.a1.b2.c3",
     .presence = card_event,
     .removal = nullptr},
    {.name = "tab between pairs",
     .control_first = 0x00,
     .control_second = 0x00,
     .checksum = 0,
     .text = "04\tA1 .:B2C3",
     .presence = card_event,
     .removal = nullptr},
    {.name = "leading separators",
     .control_first = 0x00,
     .control_second = 0x00,
     .checksum = 0,
     .text = "\t =:=04A1B2C3",
     .presence = card_event,
     .removal = nullptr},
    {.name = "literal",
     .control_first = 0x00,
     .control_second = 0x00,
     .checksum = 0,
     .text = "@AB1",
     .presence = "B00003414231",
     .removal = nullptr},
    {.name = "literal after separators",
     .control_first = 0x00,
     .control_second = 0x00,
     .checksum = 0,
     .text = " =@AB1",
     .presence = "B00003414231",
     .removal = nullptr},
    {.name = "the at sign alone",
     .control_first = 0x00,
     .control_second = 0x00,
     .checksum = 0,
     .text = "@",
     .presence = "B00000",
     .removal = nullptr},
    {.name = "unpaired last digit dropped",
     .control_first = 0x00,
     .control_second = 0x00,
     .checksum = 0,
     .text = "04A1B",
     .presence = "B0000204A1",
     .removal = nullptr},
    {.name = "non-hex characters count as 0",
     .control_first = 0x00,
     .control_second = 0x00,
     .checksum = 0,
     .text = "0GG0",
     .presence = "B000020000",
     .removal = nullptr},
    {.name = "empty text",
     .control_first = 0x00,
     .control_second = 0x00,
     .checksum = 0,
     .text = "",
     .presence = "B00000",
     .removal = nullptr},
    {.name = "40 pairs give the first 32 bytes",
     .control_first = 0x00,
     .control_second = 0x00,
     .checksum = 0,
     .text = counting_pairs(40),
     .presence = first_32_pairs.c_str(),
     .removal = nullptr},
    {.name = "literal of 40 gives the first 32",
     .control_first = 0x00,
     .control_second = 0x00,
     .checksum = 0,
     .text = literal_of_40(),
     .presence = first_32_literal.c_str(),
     .removal = nullptr},
    {.name = "removals reported",
     .control_first = 0x00,
     .control_second = 0x80,
     .checksum = 0,
     .text = "04A1B2C3",
     .presence = card_event_b1,
     .removal = removal_event},
    {.name = "removals reported, other bits of both bytes",
     .control_first = 0x04,
     .control_second = 0xFF,
     .checksum = 0,
     .text = "04A1B2C3",
     .presence = card_event_b1,
     .removal = removal_event},
    {.name = "second byte without bit 7",
     .control_first = 0x00,
     .control_second = 0x7F,
     .checksum = 0,
     .text = "04A1B2C3",
     .presence = card_event,
     .removal = nullptr},
    {.name = "suppressed by bit 0",
     .control_first = 0x01,
     .control_second = 0x80,
     .checksum = 0,
     .text = "04A1B2C3",
     .presence = nullptr,
     .removal = nullptr},
    {.name = "suppressed by bit 1",
     .control_first = 0x02,
     .control_second = 0x80,
     .checksum = 0,
     .text = "04A1B2C3",
     .presence = nullptr,
     .removal = nullptr},
    {.name = "suppressed by bits 0 and 1",
     .control_first = 0x03,
     .control_second = 0x00,
     .checksum = 0,
     .text = "04A1B2C3",
     .presence = nullptr,
     .removal = nullptr},
    {.name = "checksum",
     .control_first = 0x00,
     .control_second = 0x00,
     .checksum = 2,
     .text = "04A1B2C3",
     .presence = "B00005D404A1B2C3",
     .removal = nullptr},
    {.name = "checksum drops an unpaired digit",
     .control_first = 0x00,
     .control_second = 0x00,
     .checksum = 2,
     .text = "A1B2C",
     .presence = "B0000313A1B2",
     .removal = nullptr},
    {.name = "checksum walks separators as digits",
     .control_first = 0x00,
     .control_second = 0x00,
     .checksum = 2,
     .text = "04:A1",
     .presence = "B000020E04",
     .removal = nullptr},
    {.name = "checksum of the empty text",
     .control_first = 0x00,
     .control_second = 0x00,
     .checksum = 2,
     .text = "",
     .presence = "B0000100",
     .removal = nullptr},
    {.name = "checksum turns the literal into hex",
     .control_first = 0x00,
     .control_second = 0x00,
     .checksum = 2,
     .text = "@AB",
     .presence = "B000020A0A",
     .removal = nullptr},
    {.name = "checksum of 67 characters",
     .control_first = 0x00,
     .control_second = 0x00,
     .checksum = 2,
     .text = counting_pairs(40),
     .presence = checksum_then_31_pairs.c_str(),
     .removal = nullptr},
    {.name = "checksum only in mode 2",
     .control_first = 0x00,
     .control_second = 0x00,
     .checksum = 3,
     .text = "04A1B2C3",
     .presence = card_event,
     .removal = nullptr},
    {.name = "checksum with removals reported",
     .control_first = 0x00,
     .control_second = 0x80,
     .checksum = 2,
     .text = "04A1B2C3",
     .presence = "B10005D404A1B2C3",
     .removal = removal_event},
    {.name = "checksum suppressed",
     .control_first = 0x01,
     .control_second = 0x00,
     .checksum = 2,
     .text = "04A1B2C3",
     .presence = nullptr,
     .removal = nullptr},
};

// Sends a tag and its removal under each pair of registers and checks the console lines, both
// events and the absence of further blocks.
TEST_P(app_register_test, registers_60_and_6a_decide_the_tag_events) {
    std::vector<register_set> sets;
    // Both bytes of register 0x60 go in a single write.
    for (const tag_case &c : tag_cases)
        sets.push_back({{0x60, {c.control_first, c.control_second}}, {0x6A, {c.checksum}}});
    prepare(sets);
    for (size_t i = 0; i < sets.size(); ++i) {
        const tag_case &c = tag_cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(enter_case(i));
        const auto reader = static_cast<unsigned char>(reader_of_case(i));
        const std::string shown = c.text.substr(0, 67); // the export keeps 67 characters
        // Keeps the lines of an earlier case with the same text from satisfying the check below.
        clear_console();
        EXPECT_EQ(ZelkTcp_ReaderSendTag(reader, c.text.c_str()), 1);
        char sending[32];
        std::snprintf(sending, sizeof sending, "RDR%02d:Sending Tag ", reader);
        // The console shows the text as it was given, separators included, even when the registers
        // suppress the event.
        expect_lines_in_order({sending + shown + "\n", "Tag: " + shown + "\n"});
        if (c.presence != nullptr) {
            EXPECT_EQ(next_block(host()), c.presence) << "presence of " << c.text;
        }
        // With no event expected, this shows the suppression without waiting for a timeout;
        // otherwise it shows that only one block was sent.
        ASSERT_NO_FATAL_FAILURE(expect_nothing_queued(host()));
        // The call returns 1 also in the cases where no removal event follows.
        EXPECT_EQ(ZelkTcp_ReaderSendTagRemoved(reader), 1);
        if (c.removal != nullptr) {
            EXPECT_EQ(next_block(host()), c.removal) << "removal";
        }
        ASSERT_NO_FATAL_FAILURE(expect_nothing_queued(host()));
    }
}

// Runs the tests once by each route, so both must give the same results from the same tables.
INSTANTIATE_TEST_SUITE_P(settings, app_register_test,
                         ::testing::Values(setting::pushed_plain, setting::admin_secure),
                         [](const auto &info) { return std::string(setting_name(info.param)); });

} // namespace
