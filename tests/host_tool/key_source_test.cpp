// Where zelktcp-host takes a key from, the key's text form, and that no message shows a key.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "key_source.h"
#include "support/child_process.h"

namespace {

using namespace zelktcp_host;

// The bytes are the digit pairs of sample_text in order, so byte 0 is 0x00 from "00" and byte 15
// is 0xFF from "FF".
const aes_key sample_key = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                            0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
const char sample_text[] = "00112233445566778899AABBCCDDEEFF";
// This is sample_key with its bytes reversed. The two keys differ in every byte, so a test can
// tell which source a key came from.
const aes_key other_key = {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88,
                           0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
const char other_text[] = "ffeeddccbbaa99887766554433221100";

struct text_case {
    const char *name;
    const char *text;
    bool valid;
};

TEST(HostToolKeys, TextForms) {
    // Separators are accepted around the digits and between whole pairs, while a split pair or a
    // line end in the middle is refused. The 34 digit row shows that surplus digits are not cut
    // off to make a valid key.
    const text_case cases[] = {
        {"32 digits", "00112233445566778899AABBCCDDEEFF", true},
        {"lower case", "00112233445566778899aabbccddeeff", true},
        {"blanks between pairs", "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF", true},
        {"colons between pairs", "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF", true},
        {"tabs between pairs, as the simulator takes them", "0011223344556677\t8899AABBCCDDEEFF", true},
        {"line end of a file", "00112233445566778899AABBCCDDEEFF\n", true},
        {"blanks and CR LF around", "  00112233445566778899AABBCCDDEEFF \r\n", true},
        {"31 digits", "00112233445566778899AABBCCDDEEF", false},
        {"34 digits", "00112233445566778899AABBCCDDEEFF00", false},
        {"not hex", "00112233445566778899AABBCCDDEEFG", false},
        {"blank inside a pair", "0 0112233445566778899AABBCCDDEEFF", false},
        {"two lines", "0011223344556677\n8899AABBCCDDEEFF", false},
        {"empty", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        aes_key key{};
        EXPECT_EQ(c.valid, key_from_text(c.text, key));
        // A refused text must leave the key as it was before the call, here all zero. With 31
        // digits, for example, fifteen whole pairs precede the fault and none of them may show up
        // in the key.
        EXPECT_EQ(c.valid ? sample_key : aes_key{}, key);
    }
}

TEST(HostToolKeys, FileWinsOverEnvironmentWhichWinsOverDefault) {
    const std::string directory = make_test_directory();
    const std::string path = directory + "/key";
    write_text_file(path, std::string(sample_text) + "\n");
    aes_key key{};
    key_origin origin = key_origin::library_default;
    // One set of results is reused for all four calls, so each call has to overwrite what the one
    // before it left.
    bool readable_by_others = true;
    std::string error;

    // Both sources are offered here. The file holds sample_key and the variable holds other_key,
    // so the key itself shows which one won.
    ASSERT_TRUE(key_choose(1, path, other_text, key, origin, readable_by_others, error)) << error;
    EXPECT_EQ(sample_key, key);
    EXPECT_EQ(key_origin::file, origin);

    // An empty path means that no key file was given, and the variable is used next.
    ASSERT_TRUE(key_choose(2, "", other_text, key, origin, readable_by_others, error)) << error;
    EXPECT_EQ(other_key, key);
    EXPECT_EQ(key_origin::environment, origin);
    // The flag describes a key file, so a key from the environment has to report false whatever
    // the flag held before the call.
    EXPECT_FALSE(readable_by_others);

    // With no path and a null variable the key number alone decides: 1 gives the operator default
    // and 2 the administrator default.
    ASSERT_TRUE(key_choose(1, "", nullptr, key, origin, readable_by_others, error)) << error;
    EXPECT_EQ(default_operator_key, key);
    EXPECT_EQ(key_origin::library_default, origin);
    ASSERT_TRUE(key_choose(2, "", nullptr, key, origin, readable_by_others, error)) << error;
    EXPECT_EQ(default_admin_key, key);
    EXPECT_EQ(key_origin::library_default, origin);
    remove_test_directory(directory);
}

TEST(HostToolKeys, KeyFilesThatOthersCanReadAreTold) {
    struct mode_case {
        const char *name;
        mode_t mode;
        bool readable_by_others;
    };
    // The read bits of group and others decide the flag: 0640 and 0604 each have one, while 0622
    // grants writing alone and stays false. Each mode lets the owner read, so that the file can
    // still be loaded.
    const mode_case cases[] = {
        {"owner only", 0600, false},
        {"owner read only", 0400, false},
        {"group can read", 0640, true},
        {"others can read", 0604, true},
        {"group and others can write only", 0622, false},
    };
    const std::string directory = make_test_directory();
    const std::string path = directory + "/key";
    write_text_file(path, sample_text);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The mode is set by chmod after the file exists, so the umask has no influence on it.
        ASSERT_EQ(0, chmod(path.c_str(), c.mode));
        aes_key key{};
        key_origin origin = key_origin::library_default;
        // Starting from the opposite of the expected value proves that the call sets the flag in
        // both directions.
        bool readable_by_others = !c.readable_by_others;
        std::string error;
        // Wide permissions are reported through the flag and are no reason to refuse: the call
        // still succeeds and delivers the key.
        ASSERT_TRUE(key_choose(2, path, nullptr, key, origin, readable_by_others, error)) << error;
        EXPECT_EQ(c.readable_by_others, readable_by_others);
        EXPECT_EQ(sample_key, key);
    }
    remove_test_directory(directory);
}

TEST(HostToolKeys, RefusalsNameTheSourceButNeverTheKey) {
    const std::string directory = make_test_directory();
    const std::string short_file = directory + "/short";
    // This text has 30 digits, one pair short of a key. It is also how sample_text begins, so the
    // search for it below would find the key from the long file too.
    const char short_text[] = "00112233445566778899AABBCCDDEE";
    write_text_file(short_file, short_text);
    const std::string long_file = directory + "/long";
    // A complete key text follows key_file_limit zeros, so the file exceeds the limit by 32 bytes
    // whatever that limit is.
    write_text_file(long_file, std::string(key_file_limit, '0') + sample_text);

    struct refusal_case {
        const char *name;
        uint8_t key_number;
        std::string path;
        const char *environment;
        std::string message;
    };
    // Each message is searched for as a part of the error, which lets the missing file row check
    // just the end of it. The last two rows show that the key number selects the variable named in
    // the message.
    const refusal_case cases[] = {
        {"short key file", 1, short_file, nullptr, "key file " + short_file + " must hold 32 hex digits"},
        {"key file beyond its limit", 2, long_file, nullptr,
         "key file " + long_file + " must hold 32 hex digits"},
        {"missing key file", 1, directory + "/none", nullptr, "cannot be read: No such file or directory"},
        {"directory for a key file", 1, directory, nullptr,
         "key file " + directory + " cannot be read: not a regular file"},
        {"short operator key variable", 1, "", short_text, "ZELKTCP_OPERATOR_KEY must hold 32 hex digits"},
        {"short admin key variable", 2, "", short_text, "ZELKTCP_ADMIN_KEY must hold 32 hex digits"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        aes_key key{};
        key_origin origin = key_origin::library_default;
        bool readable_by_others = false;
        std::string error;
        EXPECT_FALSE(key_choose(c.key_number, c.path, c.environment, key, origin, readable_by_others, error));
        EXPECT_NE(std::string::npos, error.find(c.message)) << error;
        EXPECT_EQ(std::string::npos, error.find(short_text)) << error;
        // A source that is present but unusable must not lead to a default key: the call fails and
        // the key stays zero.
        EXPECT_EQ(aes_key{}, key);
    }
    remove_test_directory(directory);
}

} // namespace
