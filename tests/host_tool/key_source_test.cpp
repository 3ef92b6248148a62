// Where zelktcp-host takes a key from, the key's text form, and that no message shows a key.
#include <gtest/gtest.h>

#include <string>

#include "key_source.h"
#include "support/child_process.h"

namespace {

using namespace zelktcp_host;

// sample_text spells this key in upper case and other_text spells other_key in lower case.
// other_key is sample_key with its bytes in reverse order, so the two differ at each position and
// a test that gets the wrong source's key cannot pass by chance.
const aes_key sample_key = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                            0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
const char sample_text[] = "00112233445566778899AABBCCDDEEFF";
const aes_key other_key = {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88,
                           0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
const char other_text[] = "ffeeddccbbaa99887766554433221100";

// One text handed to key_from_text. The name is used only in the failure trace.
struct text_case {
    const char *name;
    const char *text;
    // When true, the text must yield exactly sample_key, so a new valid row has to spell that same
    // key. When false, the key must still be all zero after the call.
    bool valid;
};

TEST(host_tool_keys_test, text_forms) {
    const text_case cases[] = {
        {"32 digits", "00112233445566778899AABBCCDDEEFF", true},
        {"lower case", "00112233445566778899aabbccddeeff", true},
        {"blanks between pairs", "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF", true},
        {"colons between pairs", "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF", true},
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
        // Zeroed for each row, because the check below uses the all-zero value as the sign that a
        // refused text stored nothing. "31 digits" holds 15 whole pairs before the lone digit, so
        // a parser that wrote pairs straight into the key would leave 00 11 22 and so on behind
        // and fail here.
        aes_key key{};
        EXPECT_EQ(c.valid, key_from_text(c.text, key));
        EXPECT_EQ(c.valid ? sample_key : aes_key{}, key);
    }
}

TEST(host_tool_keys_test, file_wins_over_environment_which_wins_over_default) {
    const std::string directory = make_test_directory();
    const std::string path = directory + "/key";
    // The line end is added as a text editor would leave it, so the file path is also checked to
    // tolerate it.
    write_text_file(path, std::string(sample_text) + "\n");
    aes_key key{};
    key_origin origin = key_origin::library_default;
    std::string error;

    // Both sources are offered with different valid keys, so the result shows which one was taken.
    // Origin starts as library_default, which means the file origin must have been set by this
    // call.
    ASSERT_TRUE(key_choose(1, path, other_text, key, origin, error)) << error;
    EXPECT_EQ(sample_key, key);
    EXPECT_EQ(key_origin::file, origin);

    // An empty path stands for no key file, which lets the environment text through.
    ASSERT_TRUE(key_choose(2, "", other_text, key, origin, error)) << error;
    EXPECT_EQ(other_key, key);
    EXPECT_EQ(key_origin::environment, origin);

    // A null environment text stands for an unset variable. Only now does the key number decide
    // the result: 1 gives the operator default and 2 the admin default. The variables still hold
    // the previous call's key and origin, so both must be overwritten.
    ASSERT_TRUE(key_choose(1, "", nullptr, key, origin, error)) << error;
    EXPECT_EQ(default_operator_key, key);
    EXPECT_EQ(key_origin::library_default, origin);
    ASSERT_TRUE(key_choose(2, "", nullptr, key, origin, error)) << error;
    EXPECT_EQ(default_admin_key, key);
    EXPECT_EQ(key_origin::library_default, origin);
    remove_test_directory(directory);
}

TEST(host_tool_keys_test, refusals_name_the_source_but_never_the_key) {
    const std::string directory = make_test_directory();
    const std::string short_file = directory + "/short";
    // Fifteen pairs, 30 digits, two short of a key. It is also what the loop searches the messages
    // for. As sample_text starts with the same 30 digits, one search covers the key text in the
    // long file too.
    const char short_text[] = "00112233445566778899AABBCCDDEE";
    write_text_file(short_file, short_text);
    const std::string long_file = directory + "/long";
    // The zeros fill the file up to the limit and the key text follows, so the file is 32 bytes
    // beyond it. Neither a cut-off read nor skipping the zeros may turn this into an accepted key.
    write_text_file(long_file, std::string(key_file_limit, '0') + sample_text);

    struct refusal_case {
        const char *name;
        uint8_t key_number;
        std::string path;
        const char *environment;
        // Text that the error must contain, not the whole error. It is a std::string because two
        // rows build it from the directory made at run time.
        std::string message;
    };
    const refusal_case cases[] = {
        {.name = "short key file",
         .key_number = 1,
         .path = short_file,
         .environment = nullptr,
         .message = "key file " + short_file + " must hold 32 hex digits"},
        {.name = "key file beyond its limit",
         .key_number = 2,
         .path = long_file,
         .environment = nullptr,
         .message = "key file " + long_file + " must hold 32 hex digits"},
        {.name = "missing key file",
         .key_number = 1,
         .path = directory + "/none",
         .environment = nullptr,
         .message = "cannot be read: No such file or directory"},
        {.name = "short operator key variable",
         .key_number = 1,
         .path = "",
         .environment = short_text,
         .message = "ZELKTCP_OPERATOR_KEY must hold 32 hex digits"},
        {.name = "short admin key variable",
         .key_number = 2,
         .path = "",
         .environment = short_text,
         .message = "ZELKTCP_ADMIN_KEY must hold 32 hex digits"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        aes_key key{};
        key_origin origin = key_origin::library_default;
        std::string error;
        EXPECT_FALSE(key_choose(c.key_number, c.path, c.environment, key, origin, error));
        EXPECT_NE(std::string::npos, error.find(c.message)) << error;
        // The source is named by path or variable, but the digits that were read must not be
        // quoted, even though they are no complete key.
        EXPECT_EQ(std::string::npos, error.find(short_text)) << error;
        // A refusal leaves the zeroed key as it was, so a caller cannot go on with a half-filled
        // one.
        EXPECT_EQ(aes_key{}, key);
    }
    remove_test_directory(directory);
}

} // namespace
