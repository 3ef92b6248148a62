// The simulator's configuration file: what good files give, and the line and message of bad ones.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "config/config_file.h"
#include "support/child_process.h"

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

TEST(ConfigFile, GoodFilesGiveTheirSettings) {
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
        {"keys in any letter case",
         "[[Readers]]\nIndex = 2\nPORT = 4003\n[Security_Policy]\nSecure_Only = true\n",
         {{reader(2, 4003, {0, 0, 0, 0, 0, 3})}, default_operator, default_admin, 0x01}},
        {"policy as a number, highest reader index",
         "security_policy = 6\n[[readers]]\nindex = 63\nport = 65535\n",
         {{reader(63, 65535, {0, 0, 0, 0, 0, 64})}, default_operator, default_admin, 0x06}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim_config config{};
        std::string error;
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

TEST(ConfigFile, BadFilesNameTheLine) {
    const bad_case cases[] = {
        {"syntax error", "[[readers]]\nindex = 0\nport = = 4001\n",
         "test.toml:3: Error while parsing value: could not determine value type"},
        {"unknown key at the top", "[[readers]]\nindex = 0\nport = 1\n[colours]\n",
         "test.toml:4: unknown key 'colours' in the file"},
        {"unknown key in a reader", "[[readers]]\nindex = 0\nport = 1\nname = \"door\"\n",
         "test.toml:4: unknown key 'name' in [[readers]]"},
        {"misspelt key in a reader", "[[readers]]\nindex = 0\nprot = 1\n",
         "test.toml:3: unknown key 'prot' in [[readers]], did you mean port?"},
        {"one key in two letter cases", "[[readers]]\nindex = 0\nport = 1\nPort = 2\n",
         "test.toml:4: 'port' and 'Port' name the same setting: give one"},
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
        // toml++ quotes the text at a syntax error, which near a key may be the key: only the place is given.
        {"unquoted hex",
         "[[readers]]\nindex = 0\nport = 1\n[keys]\nadmin_key = 0x1234567890ABCDEF1234567890ABCDEF\n",
         "test.toml:5:47: syntax error near a key setting (not shown, as it may hold a key); a key is a "
         "quoted string of 32 hex digits"},
        {"unquoted digits and letters",
         "[keys]\noperator_key = 00112233445566778899AABBCCDDEEFF\n[[readers]]\nindex = 0\nport = 1\n",
         "test.toml:2:17: syntax error near a key setting (not shown, as it may hold a key); a key is a "
         "quoted string of 32 hex digits"},
        {"opening quote only",
         "[keys]\nadmin_key = \"1234567890ABCDEF1234567890ABCDEF\n[[readers]]\nindex = 0\nport = 1\n",
         "test.toml:2:46: syntax error near a key setting (not shown, as it may hold a key); a key is a "
         "quoted string of 32 hex digits"},
        {"closing quote only",
         "[keys]\nadmin_key = 1234567890ABCDEF1234567890ABCDEF\"\n[[readers]]\nindex = 0\nport = 1\n",
         "test.toml:2:23: syntax error near a key setting (not shown, as it may hold a key); a key is a "
         "quoted string of 32 hex digits"},
        {"too long for a number",
         "[keys]\nadmin_key = 123456789012345678901234567890\n[[readers]]\nindex = 0\nport = 1\n",
         "test.toml:2:43: syntax error near a key setting (not shown, as it may hold a key); a key is a "
         "quoted string of 32 hex digits"},
        {"not hex",
         "[keys]\noperator_key = ZZ112233445566778899AABBCCDDEEFF\n[[readers]]\nindex = 0\nport = 1\n",
         "test.toml:2:16: syntax error near a key setting (not shown, as it may hold a key); a key is a "
         "quoted string of 32 hex digits"},
        {"pairs with colons",
         "[keys]\nadmin_key = 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\n"
         "[[readers]]\nindex = 0\nport = 1\n",
         "test.toml:2:21: syntax error near a key setting (not shown, as it may hold a key); a key is a "
         "quoted string of 32 hex digits"},
        {"text after the closing quote",
         "[keys]\nadmin_key = \"00112233445566778899AABBCCDDEE\" FF\n[[readers]]\nindex = 0\nport = 1\n",
         "test.toml:2:46: syntax error near a key setting (not shown, as it may hold a key); a key is a "
         "quoted string of 32 hex digits"},
        {"array over several lines",
         "[keys]\nadmin_key = [\n  0x00, 0x11,\n  0xZZ, 0x33,\n]\n[[readers]]\nindex = 0\nport = 1\n",
         "test.toml:4:5: syntax error near a key setting (not shown, as it may hold a key); a key is a "
         "quoted string of 32 hex digits"},
        {"nested arrays",
         "[keys]\nadmin_key = [\n[0x00, 0x11],\n[0xZZ]\n]\n[[readers]]\nindex = 0\nport = 1\n",
         "test.toml:4:4: syntax error near a key setting (not shown, as it may hold a key); a key is a "
         "quoted string of 32 hex digits"},
        {"inline keys table",
         "keys = { operator_key = 0x00112233445566778899AABBCCDDEEFF }\n[[readers]]\nindex = 0\nport = 1\n",
         "test.toml:1:59: syntax error near a key setting (not shown, as it may hold a key); a key is a "
         "quoted string of 32 hex digits"},
        {"misspelt key name",
         "[[readers]]\nindex = 0\nport = 1\n[keys]\nadmin_kye = 0x1234567890ABCDEF1234567890ABCDEF\n",
         "test.toml:5:47: syntax error near a key setting (not shown, as it may hold a key); a key is a "
         "quoted string of 32 hex digits"},
        {"key too short, unquoted", "[[readers]]\nindex = 0\nport = 1\n[keys]\nadmin_key = 0x12345678\n",
         "test.toml:5: admin_key must be a string of 32 hex digits (16 bytes)"},
        {"key too long, quoted",
         "[[readers]]\nindex = 0\nport = 1\n[keys]\nadmin_key = \"00112233445566778899AABBCCDDEEFF00\"\n",
         "test.toml:5: admin_key must be a string of 32 hex digits (16 bytes)"},
        {"syntax error in a reader after the keys",
         "[keys]\nadmin_key = \"00112233445566778899AABBCCDDEEFF\"\n[[readers]]\nindex = 0\nport = 4001x\n",
         "test.toml:5: Error while parsing decimal integer: expected digit, saw 'x'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim_config config{};
        std::string error;
        EXPECT_FALSE(config_parse(c.text, "test.toml", config, error));
        EXPECT_EQ(c.expected_error, error);
    }
}

TEST(ConfigFile, MissingFileIsNamed) {
    sim_config config{};
    bool secret_readable_by_others = false;
    std::string error;
    EXPECT_FALSE(config_load_file("/nonexistent/sim.toml", config, secret_readable_by_others, error));
    EXPECT_EQ("/nonexistent/sim.toml: cannot be read: No such file or directory", error);
}

struct file_case {
    const char *name;
    const char *text;
    mode_t mode;
    bool secret_readable_by_others;
};

TEST(ConfigFile, FilesWithKeysThatOthersCanReadAreTold) {
    const char with_key[] =
        "[keys]\nadmin_key = \"00112233445566778899AABBCCDDEEFF\"\n[[readers]]\nindex = 0\nport = 1\n";
    const char without_key[] = "[keys]\n[[readers]]\nindex = 0\nport = 1\n";
    const file_case cases[] = {
        {"key, owner only", with_key, 0600, false},
        {"key, group can read", with_key, 0640, true},
        {"key, others can read", with_key, 0604, true},
        {"key, owner and group can write only", with_key, 0620, false},
        {"no key, everyone can read", without_key, 0644, false},
    };
    const std::string directory = make_test_directory();
    const std::string path = directory + "/sim.toml";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_text_file(path, c.text);
        ASSERT_EQ(0, chmod(path.c_str(), c.mode));
        sim_config config{};
        bool secret_readable_by_others = !c.secret_readable_by_others;
        std::string error;
        EXPECT_TRUE(config_load_file(path, config, secret_readable_by_others, error)) << error;
        EXPECT_EQ(c.secret_readable_by_others, secret_readable_by_others);
    }
    sim_config config{};
    bool secret_readable_by_others = false;
    std::string error;
    EXPECT_FALSE(config_load_file(directory, config, secret_readable_by_others, error));
    EXPECT_EQ(directory + ": cannot be read: not a regular file", error);
    remove_test_directory(directory);
}

TEST(ConfigFile, DefaultConfigurationServesFourReaders) {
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

TEST(ConfigFile, KeysFromTextNeverEchoTheText) {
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
        key_bytes key = default_operator;
        std::string error;
        EXPECT_EQ(c.accepted, config_key_from_text("ZELKTCP_OPERATOR_KEY", c.text, key, error));
        if (c.accepted) {
            EXPECT_EQ(hex(other_key.data(), key_length), hex(key.data(), key_length));
        } else {
            EXPECT_EQ("ZELKTCP_OPERATOR_KEY must be 32 hex digits (16 bytes)", error);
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

TEST(ConfigFile, DefaultKeysInUseAreNamedUnlessRefused) {
    const default_key_case cases[] = {
        {"both default", default_operator, default_admin, 0, "operator key and administrator key"},
        {"operator key replaced", other_key, default_admin, 0, "administrator key"},
        {"administrator key refused", default_operator, default_admin, 0x04, "operator key"},
        {"secure only changes nothing", default_operator, other_key, 0x01, "operator key"},
        {"both refused", default_operator, default_admin, 0x06, ""},
        {"both replaced", other_key, other_key, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const sim_config config{{}, c.operator_key, c.admin_key, c.policy};
        EXPECT_EQ(c.warning, default_keys_in_use(config));
    }
}

} // namespace
