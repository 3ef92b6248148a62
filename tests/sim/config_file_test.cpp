// The simulator's configuration file: what good files give, and the line and message of bad ones.
#include <gtest/gtest.h>

#include <string>

#include "config_file.h"

namespace {

// Expected as the operator key wherever a file has no [keys] table, and also from config_default.
// It must stay equal to the built-in key, or those comparisons fail.
const key_bytes default_operator = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                    0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
// The administrator's counterpart, expected under the same conditions. It differs from the
// operator key, so swapping the two in the parser would show.
const key_bytes default_admin = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7,
                                 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};
// Stands for a key the user has set. The test files write it both as one run of digits and as
// lower-case pairs with blanks, and both must give these bytes.
const key_bytes other_key = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// Writes bytes as upper-case pairs with one blank between them, so {0x00, 0x80} gives "00 80".
// With a count of 0 it returns an empty text and never reads data, so the pointer of an empty
// vector may be passed.
std::string hex(const uint8_t *data, size_t count) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        // The blank goes before each byte but the first, which leaves none at the end.
        if (i != 0) text += ' ';
        // The upper four bits come first: 0x9A gives 9 and then A. Both indexes stay within 0 to
        // 15, the range of the digits table.
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0F];
    }
    return text;
}

// The whole configuration as text, so that a mismatch shows every field.
std::string describe(const sim_config &config) {
    // The keys are arrays without a length of their own in the text, so key_length must be the
    // full size for a difference in the last byte to show.
    std::string text = "operator " + hex(config.operator_key.data(), key_length) + "\nadmin " +
                       hex(config.admin_key.data(), key_length) + "\npolicy " +
                       std::to_string(config.security_policy) + "\n";
    // The stored order is kept, so the comparison also checks that the parser sorts readers by
    // index: the second good file gives reader 9 before reader 3 and expects 3 first.
    for (const auto &reader : config.readers) {
        text += "reader " + std::to_string(reader.index) + " port " + std::to_string(reader.port) + " id " +
                hex(reader.reader_id.data(), reader_id_length) + "\n";
        // Registers are expected in rising order of number, whatever order the file has: 0x71,
        // 0x60, 0xA2 becomes 0x60, 0x71, 0xA2. A register with an empty value still gets its line,
        // which tells it from a register that isn't set. The number is one byte, so hex can read
        // it as an array of length 1.
        for (const auto &setting : reader.registers)
            text += "  register " + hex(&setting.number, 1) + " = " +
                    hex(setting.value.data(), setting.value.size()) + "\n";
    }
    return text;
}

// Builds an expected reader in one line. The faults of a reader aren't set here and stay empty,
// and describe doesn't print them; the fault tests have their own text form.
reader_setting reader(uint8_t index, uint16_t port, reader_id_bytes id,
                      std::vector<register_setting> registers = {}) {
    // The fields are filled by position, so a field inserted before registers in reader_setting
    // would need a change here.
    return reader_setting{index, port, id, std::move(registers)};
}

// Here the expected result is a sim_config rather than text. It goes through the same describe as
// the parsed one, so both sides are formatted alike.
struct good_case {
    const char *name;
    const char *text;
    sim_config expected;
};

// Covers defaults, the two ways to write registers and the two ways to write the policy, as a
// table of flags or as one number.
TEST(config_file_test, good_files_give_their_settings) {
    // A reader without reader_id gets its index plus 1 in the last byte: index 3 gives 4 and index
    // 63 gives 64. The policy flags are bits: secure_only is 1 and no_admin_key is 4, so the table
    // with both set and no_operator_key false gives 0x05, while the number 6 is taken as it
    // stands.
    const good_case cases[] = {
        {"one reader, everything else default",
         "[[readers]]\nindex = 0\nport = 4001\n",
         {{reader(0, 4001, {0, 0, 0, 0, 0, 1})}, default_operator, default_admin, 0}},
        {"every setting, policy as a table",
         "[keys]\n"
         "operator_key = \"00112233445566778899AABBCCDDEEFF\"\n"
         "admin_key = \"00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff\"\n"
         "[security_policy]\n"
         "secure_only = true\n"
         "no_operator_key = false\n"
         "no_admin_key = true\n"
         "[[readers]]\n"
         "index = 9\n"
         "port = 5009\n"
         "reader_id = \"12:34:56:78:9A:BC\"\n"
         "[readers.registers]\n"
         "0x71 = \"0102\"\n"
         "0x60 = \"00 80\"\n"
         "0xa2 = \"\"\n"
         "[[readers]]\n"
         "index = 3\n"
         "port = 5003\n"
         "registers = { 0x6A = \"02\", 0x63 = \"20\" }\n",
         {{reader(3, 5003, {0, 0, 0, 0, 0, 4}, {{0x63, {0x20}}, {0x6A, {0x02}}}),
           reader(9, 5009, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC},
                  {{0x60, {0x00, 0x80}}, {0x71, {0x01, 0x02}}, {0xA2, {}}})},
          other_key,
          other_key,
          0x05}},
        {"policy as a number, highest reader index",
         "security_policy = 6\n[[readers]]\nindex = 63\nport = 65535\n",
         {{reader(63, 65535, {0, 0, 0, 0, 0, 64})}, default_operator, default_admin, 0x06}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim_config config{};
        std::string error;
        // A refused file ends the test here, with the parser's message, before an incomplete
        // configuration is compared.
        ASSERT_TRUE(config_parse(c.text, "test.toml", config, error)) << error;
        EXPECT_EQ(describe(c.expected), describe(config));
    }
}

// The name goes into the failure output; the text is a complete file, so lines in the message
// count from its own first line.
struct bad_case {
    const char *name;
    const char *text;
    const char *expected_error; // the whole message, file and line included
};

// Each text has one mistake in a file that is otherwise valid up to that point, so the message
// can't come from another check.
TEST(config_file_test, bad_files_name_the_line) {
    const bad_case cases[] = {
        {"syntax error", "[[readers]]\nindex = 0\nport = = 4001\n",
         "test.toml:3: Error while parsing value: could not determine value type"},
        {"unknown key at the top", "[[readers]]\nindex = 0\nport = 1\n[colours]\n",
         "test.toml:4: unknown key 'colours' in the file"},
        {"unknown key in a reader", "[[readers]]\nindex = 0\nport = 1\nname = \"door\"\n",
         "test.toml:4: unknown key 'name' in [[readers]]"},
        {"bad hex in a reader ID", "[[readers]]\nindex = 0\nport = 1\nreader_id = \"00 00 00 00 00 0G\"\n",
         "test.toml:4: reader_id must be a string of 12 hex digits (6 bytes)"},
        {"reader ID too short", "[[readers]]\nindex = 0\nport = 1\nreader_id = \"0001\"\n",
         "test.toml:4: reader_id must be a string of 12 hex digits (6 bytes)"},
        {"port 0", "[[readers]]\nindex = 0\nport = 0\n", "test.toml:3: port must be from 1 to 65535, not 0"},
        {"port too high", "[[readers]]\nindex = 0\nport = 65536\n",
         "test.toml:3: port must be from 1 to 65535, not 65536"},
        {"port as a string", "[[readers]]\nindex = 0\nport = \"4001\"\n",
         "test.toml:3: port must be an integer"},
        {"duplicate port", "[[readers]]\nindex = 0\nport = 4001\n\n[[readers]]\nindex = 1\nport = 4001\n",
         "test.toml:5: port 4001 is already used by reader 0"},
        {"duplicate index", "[[readers]]\nindex = 2\nport = 4001\n[[readers]]\nindex = 2\nport = 4002\n",
         "test.toml:4: reader index 2 given twice"},
        {"reader index 64", "[[readers]]\nindex = 64\nport = 4001\n",
         "test.toml:2: index must be from 0 to 63, not 64"},
        {"reader without port", "[[readers]]\nindex = 1\n", "test.toml:1: reader without port"},
        {"readers not as tables", "readers = 4\n",
         "test.toml:1: readers must be written as [[readers]] tables"},
        {"no reader", "security_policy = 0\n",
         "test.toml: no reader configured (add a [[readers]] table with index and port)"},
        {"operator key of wrong length",
         "[keys]\noperator_key = \"000102030405060708090A0B0C0D0E\"\n[[readers]]\nindex = 0\nport = 1\n",
         "test.toml:2: operator_key must be a string of 32 hex digits (16 bytes)"},
        {"admin key not hex",
         "[[readers]]\nindex = 0\nport = 1\n[keys]\nadmin_key = \"X0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF\"\n",
         "test.toml:5: admin_key must be a string of 32 hex digits (16 bytes)"},
        {"unknown key name", "[[readers]]\nindex = 0\nport = 1\n[keys]\nuser_key = \"00\"\n",
         "test.toml:5: unknown key 'user_key' in [keys]"},
        {"register without storage", "[[readers]]\nindex = 0\nport = 1\nregisters = { 0x65 = \"01\" }\n",
         "test.toml:4: register 0x65 is not one the reader stores (0x60-0x64, 0x6A, 0x6E, 0x71, 0xA2, 0xA3)"},
        {"register number without 0x", "[[readers]]\nindex = 0\nport = 1\n[readers.registers]\n60 = \"01\"\n",
         "test.toml:5: register '60' must be written 0x60 to 0xA3"},
        {"register given twice",
         "[[readers]]\nindex = 0\nport = 1\n[readers.registers]\n0x6a = \"02\"\n0x6A = \"02\"\n",
         "test.toml:6: register 0x6A given twice"},
        {"register value too long",
         "[[readers]]\nindex = 0\nport = 1\n[readers.registers]\n0x60 = \"00 80 00\"\n",
         "test.toml:5: register 0x60 takes 1 to 2 byte(s), not 3"},
        {"16-bit register with one byte",
         "[[readers]]\nindex = 0\nport = 1\n[readers.registers]\n0x71 = \"19\"\n",
         "test.toml:5: register 0x71 takes 2 byte(s), not 1"},
        {"register value with half a byte",
         "[[readers]]\nindex = 0\nport = 1\n[readers.registers]\n0x63 = \"2\"\n",
         "test.toml:5: register 0x63 must be a string of hex byte pairs"},
        {"policy number too high", "security_policy = 8\n[[readers]]\nindex = 0\nport = 1\n",
         "test.toml:1: security_policy must be from 0 to 7, not 8"},
        {"policy flag not boolean", "[security_policy]\nsecure_only = 1\n[[readers]]\nindex = 0\nport = 1\n",
         "test.toml:2: secure_only must be true or false"},
        {"unknown policy flag", "[security_policy]\nplain_only = true\n[[readers]]\nindex = 0\nport = 1\n",
         "test.toml:2: unknown key 'plain_only' in [security_policy]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim_config config{};
        std::string error;
        EXPECT_FALSE(config_parse(c.text, "test.toml", config, error));
        // The exact text is compared, so a change of wording in the parser needs the same change
        // in this table.
        EXPECT_EQ(c.expected_error, error);
    }
}

// The message starts with the path given to config_load_file and has no line, since nothing was
// read. The rest is the system's text for a missing file, so the path must not exist on the
// machine that runs the test.
TEST(config_file_test, missing_file_is_named) {
    sim_config config{};
    std::string error;
    EXPECT_FALSE(config_load_file("/nonexistent/sim.toml", config, error));
    EXPECT_EQ("/nonexistent/sim.toml: cannot be read: No such file or directory", error);
}

// The defaults must look just like what a file with four such readers would give, including both
// default keys and a policy of 0.
TEST(config_file_test, default_configuration_serves_four_readers) {
    // Reader n listens on port 4001 + n and has n + 1 as the last byte of its ID, so reader 3 has
    // port 4004 and ID 4.
    const sim_config expected{{reader(0, 4001, {0, 0, 0, 0, 0, 1}), reader(1, 4002, {0, 0, 0, 0, 0, 2}),
                               reader(2, 4003, {0, 0, 0, 0, 0, 3}), reader(3, 4004, {0, 0, 0, 0, 0, 4})},
                              default_operator,
                              default_admin,
                              0};
    EXPECT_EQ(describe(expected), describe(config_default()));
}

// No expected key is stored: accepted texts all stand for other_key, and refused ones must leave
// the key as it was.
struct key_text_case {
    const char *name;
    const char *text;
    bool accepted;
};

// The first argument is the name under which the key was given, and the message may contain that
// name but nothing of the text, since a mistyped key is still mostly the real one. Comparing the
// whole message proves it.
TEST(config_file_test, keys_from_text_never_echo_the_text) {
    // 30 and 34 digits are whole bytes, one too few and one too many, so it is the length that
    // gets them refused and not half a byte.
    const key_text_case cases[] = {
        {"32 digits", "00112233445566778899aabbccddeeff", true},
        {"pairs separated by blanks", "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF", true},
        {"30 digits", "00112233445566778899AABBCCDDEE", false},
        {"34 digits", "00112233445566778899AABBCCDDEEFF00", false},
        {"not hex", "0011223344556677889QAABBCCDDEEFF", false},
        {"empty", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The key starts with a value that differs from other_key. So an accepted text must
        // visibly change it, and a refused one must visibly leave it alone.
        key_bytes key = default_operator;
        std::string error;
        EXPECT_EQ(c.accepted, config_key_from_text("ZELKTCP_OPERATOR_KEY", c.text, key, error));
        if (c.accepted) {
            EXPECT_EQ(hex(other_key.data(), key_length), hex(key.data(), key_length));
        } else {
            EXPECT_EQ("ZELKTCP_OPERATOR_KEY must be 32 hex digits (16 bytes)", error);
            // A refused text must not leave some of its bytes behind, since the caller's key would
            // then be neither the old one nor the new one.
            EXPECT_EQ(hex(default_operator.data(), key_length), hex(key.data(), key_length));
        }
    }
}

// The warning is the list of default keys that the configuration still accepts, and is empty when
// there is none.
struct default_key_case {
    const char *name;
    key_bytes operator_key;
    key_bytes admin_key;
    uint8_t policy;
    const char *warning;
};

// A default key counts when it is still set and the policy doesn't refuse it; either a new key or
// the policy bit takes it out of the warning.
TEST(config_file_test, default_keys_in_use_are_named_unless_refused) {
    // Bit 0x04 refuses the administrator key and 0x02 the operator key, so 0x06 silences both
    // although both are defaults. Bit 0x01 doesn't refuse a key, so a default operator key is
    // still named with it.
    const default_key_case cases[] = {
        {.name = "both default",
         .operator_key = default_operator,
         .admin_key = default_admin,
         .policy = 0,
         .warning = "operator key and administrator key"},
        {.name = "operator key replaced",
         .operator_key = other_key,
         .admin_key = default_admin,
         .policy = 0,
         .warning = "administrator key"},
        {.name = "administrator key refused",
         .operator_key = default_operator,
         .admin_key = default_admin,
         .policy = 0x04,
         .warning = "operator key"},
        {.name = "secure only changes nothing",
         .operator_key = default_operator,
         .admin_key = other_key,
         .policy = 0x01,
         .warning = "operator key"},
        {.name = "both refused",
         .operator_key = default_operator,
         .admin_key = default_admin,
         .policy = 0x06,
         .warning = ""},
        {.name = "both replaced",
         .operator_key = other_key,
         .admin_key = other_key,
         .policy = 0,
         .warning = ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Built directly instead of parsed, so it can do without readers, which config_parse would
        // refuse.
        const sim_config config{{}, c.operator_key, c.admin_key, c.policy};
        EXPECT_EQ(c.warning, default_keys_in_use(config));
    }
}

} // namespace
