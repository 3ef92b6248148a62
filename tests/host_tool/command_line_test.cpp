// The command line of zelktcp-host: options, HOST:PORT and the commands, down to the TLV bytes each command
// sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_line.h"
#include "host_commands.h"
#include "support/child_process.h"

namespace {

using namespace zelktcp_host;

// A command as the test expects it: its name and the bytes of its TLV, or the listen time.
std::string command_text(const host_command &command) {
    // Listening is told apart first, as it is described by its duration and not by TLV bytes. A
    // listen without a limit has the count 0 and reads as "listen 0s".
    if (command.kind == command_kind::listen)
        return "listen " + std::to_string(command.listen_seconds.count()) + "s";
    // A payload of its own for each command keeps the bytes of earlier commands out of the text.
    data_payload payload;
    // A failed build becomes part of the text, so it shows up as a mismatch in the caller's
    // comparison. Fatal Google Test assertions cannot be used here, because they need a function
    // that returns void.
    if (!command_payload(command, payload)) return std::string(command_name(command.kind)) + " no payload";
    return std::string(command_name(command.kind)) + " " + hex_text(payload.view());
}

// Runs the parser the way main would. The options receive the result of a good line, and the text
// receives the error, the help or the version.
parse_outcome parse(const std::vector<std::string> &arguments, tool_options &options, std::string &text) {
    // The program name takes the first place as in a real argument vector, so an empty argument
    // list still gives a count of 1.
    std::vector<const char *> argv{"zelktcp-host"};
    // The pointers borrow from the strings in the argument list, which outlive the call below.
    for (const auto &argument : arguments)
        argv.push_back(argument.c_str());
    // No null pointer ends this array, unlike the one main receives, so the parser has to go by
    // the count.
    return command_line_parse(static_cast<int>(argv.size()), argv.data(), options, text);
}

// One accepted line and all that it must set. A key number of 0 means plain, and the commands are
// written in the form of command_text, in the order given.
struct good_case {
    const char *name;
    std::vector<std::string> arguments;
    const char *host;
    uint16_t port;
    uint8_t key_number;
    bool json;
    long long timeout_ms;
    std::vector<std::string> commands;
};

// Each line must parse and give exactly the listed options and commands. Since the commands are
// compared as TLV bytes, this covers the step from words to payload as well as the parser.
TEST(host_tool_command_line_test, good_lines) {
    // Commands follow one another without a separator, so those with a variable number of words
    // end at the next command name. In "led 1 2 led 0x10 7 300 led" the first takes two numbers
    // and the second three, where 300 is 0x012C and goes out as 01 2C. An explicit 0 for the
    // seconds still gives the four-byte form. Register numbers are decimal or 0x hex, so 99 is
    // register 63, while value words are bare hex: "00 80", "00:1F" and "0a0B" each give two
    // bytes.
    const good_case cases[] = {
        {.name = "plain by default",
         .arguments = {"127.0.0.1:4001", "version"},
         .host = "127.0.0.1",
         .port = 4001,
         .key_number = 0,
         .json = false,
         .timeout_ms = 5000,
         .commands = {"version 02 00"}},
        {.name = "explicit plain, reads",
         .arguments = {"--plain", "localhost:65535", "identity", "identity-short", "reader-id"},
         .host = "localhost",
         .port = 65535,
         .key_number = 0,
         .json = false,
         .timeout_ms = 5000,
         .commands = {"identity 00 00", "identity-short 01 00", "reader-id 03 00"}},
        {.name = "options between the endpoint and the commands",
         .arguments = {"10.0.0.2:1", "--json", "--timeout", "250", "--key-number", "1", "version"},
         .host = "10.0.0.2",
         .port = 1,
         .key_number = 1,
         .json = true,
         .timeout_ms = 250,
         .commands = {"version 02 00"}},
        {.name = "LED forms and numbers in hex",
         .arguments = {"127.0.0.1:4001", "led", "idle", "led", "1", "2", "led", "0x10", "7", "300", "led",
                       "0", "0", "0"},
         .host = "127.0.0.1",
         .port = 4001,
         .key_number = 0,
         .json = false,
         .timeout_ms = 5000,
         .commands = {"led D0 00 00", "led D0 00 02 01 02", "led D0 00 04 10 07 01 2C",
                      "led D0 00 04 00 00 00 00"}},
        {.name = "longest LED time",
         .arguments = {"127.0.0.1:4001", "led", "255", "0xFF", "65535"},
         .host = "127.0.0.1",
         .port = 4001,
         .key_number = 0,
         .json = false,
         .timeout_ms = 5000,
         .commands = {"led D0 00 04 FF FF FF FF"}},
        {.name = "buzzer and output",
         .arguments = {"127.0.0.1:4001", "buzzer", "1", "buzzer", "3", "output", "on", "output", "off"},
         .host = "127.0.0.1",
         .port = 4001,
         .key_number = 0,
         .json = false,
         .timeout_ms = 5000,
         .commands = {"buzzer D1 00 01 01", "buzzer D1 00 01 03", "output 0A 01 01", "output 0A 01 00"}},
        {.name = "register values in several words and forms, ended by a command",
         .arguments = {"--key-number", "2", "127.0.0.1:4001", "write-register", "0x60", "00", "80",
                       "write-register", "0x71", "00:1F", "write-register", "99", "0a0B", "load-defaults"},
         .host = "127.0.0.1",
         .port = 4001,
         .key_number = 2,
         .json = false,
         .timeout_ms = 5000,
         .commands = {"write-register 0D 03 60 00 80", "write-register 0D 03 71 00 1F",
                      "write-register 0D 03 63 0A 0B", "load-defaults 0C 00"}},
        {.name = "register with an empty value",
         .arguments = {"127.0.0.1:4001", "write-register", "0xA2"},
         .host = "127.0.0.1",
         .port = 4001,
         .key_number = 0,
         .json = false,
         .timeout_ms = 5000,
         .commands = {"write-register 0D 01 A2"}},
        {.name = "timed listen before other commands, reset last",
         .arguments = {"127.0.0.1:4001", "listen", "--seconds", "3", "version", "reset"},
         .host = "127.0.0.1",
         .port = 4001,
         .key_number = 0,
         .json = false,
         .timeout_ms = 5000,
         .commands = {"listen 3s", "version 02 00", "reset 0B 02 5A A5"}},
        {.name = "unlimited listen last, after --",
         .arguments = {"127.0.0.1:4001", "--", "version", "listen"},
         .host = "127.0.0.1",
         .port = 4001,
         .key_number = 0,
         .json = false,
         .timeout_ms = 5000,
         .commands = {"version 02 00", "listen 0s"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh options for each case, so the defaults of plain mode and 5000 ms are tested too
        // and nothing carries over from the line before.
        tool_options options;
        std::string text;
        // Fatal, with the parser's error text as the message, because the options mean little
        // after a refused line.
        ASSERT_EQ(parse_outcome::run, parse(c.arguments, options, text)) << text;
        EXPECT_EQ(c.host, options.host);
        EXPECT_EQ(c.port, options.port);
        EXPECT_EQ(c.key_number, options.key_number);
        EXPECT_EQ(c.json, options.json);
        EXPECT_EQ(c.timeout_ms, options.timeout.count());
        // No line in this table names a key file, so the path has to stay empty even where a key
        // number is given.
        EXPECT_TRUE(options.key_file.empty());
        // Comparing texts instead of command structures makes a failure show the command name and
        // its bytes.
        std::vector<std::string> commands;
        for (const auto &command : options.commands)
            commands.push_back(command_text(command));
        EXPECT_EQ(c.commands, commands);
    }
}

// One refused line with the fragment that its error must contain. The fragment ties the refusal to
// the intended rule, so a line that fails for some other reason does not pass unnoticed.
struct bad_case {
    const char *name;
    std::vector<std::string> arguments;
    const char *message; // part of the error text
};

TEST(host_tool_command_line_test, bad_lines_are_refused_with_their_reason) {
    const std::string long_value(2 * (max_register_value + 1), 'A');
    const bad_case cases[] = {
        {"nothing", {}, "endpoint is required"},
        {"no command", {"127.0.0.1:4001"}, "no command given"},
        {"endpoint without port", {"127.0.0.1", "version"}, "HOST:PORT must be"},
        {"port 0", {"127.0.0.1:0", "version"}, "HOST:PORT must be"},
        {"port above 65535", {"127.0.0.1:65536", "version"}, "HOST:PORT must be"},
        {"key number 3", {"--key-number", "3", "127.0.0.1:4001", "version"}, "--key-number"},
        {"plain and a key number", {"--plain", "--key-number", "1", "127.0.0.1:4001", "version"}, "excludes"},
        {"key file without key number",
         {"--key-file", "/dev/null", "127.0.0.1:4001", "version"},
         "--key-number"},
        {"key file that does not exist",
         {"--key-number", "1", "--key-file", "/nonexistent/key", "127.0.0.1:4001", "version"},
         "/nonexistent/key"},
        {"time-out 0",
         {"--timeout", "0", "127.0.0.1:4001", "version"},
         "--timeout: must be milliseconds, a whole number from 1 to 3600000, not '0'"},
        {"time-out with a unit",
         {"--timeout", "5s", "127.0.0.1:4001", "version"},
         "--timeout: must be milliseconds, a whole number from 1 to 3600000, not '5s'"},
        {"time-out above an hour",
         {"--timeout", "3600001", "127.0.0.1:4001", "version"},
         "from 1 to 3600000, not '3600001'"},
        {"key number x",
         {"--key-number", "x", "127.0.0.1:4001", "version"},
         "--key-number: must be 1 (operator key) or 2 (administrator key), not 'x'"},
        {"unknown option", {"--colour", "127.0.0.1:4001", "version"}, "unknown option --colour (--help"},
        {"mistyped option",
         {"--jsn", "127.0.0.1:4001", "version"},
         "unknown option --jsn, did you mean --json?"},
        {"mistyped option after HOST:PORT",
         {"127.0.0.1:4001", "--timout", "500", "version"},
         "unknown option --timout, did you mean --timeout?"},
        {"mistyped option with its value joined",
         {"--capure=frames.pcapng", "127.0.0.1:4001", "version"},
         "unknown option --capure=frames.pcapng, did you mean --capture?"},
        {"mistyped option whose value is taken for HOST:PORT",
         {"--key-numbr", "1", "127.0.0.1:4001", "version"},
         "unknown option --key-numbr, did you mean --key-number?"},
        {"option after the commands",
         {"127.0.0.1:4001", "version", "--json"},
         "options come before the commands"},
        {"unknown command", {"127.0.0.1:4001", "jump"}, "unknown command 'jump'"},
        {"led without arguments", {"127.0.0.1:4001", "led"}, "led needs idle or FIRST SECOND [SECONDS]"},
        {"led with a word",
         {"127.0.0.1:4001", "led", "red"},
         "led needs idle or FIRST SECOND [SECONDS], not 'red'"},
        {"led without SECOND",
         {"127.0.0.1:4001", "led", "1"},
         "led: SECOND must be a number from 0 to 255, but"},
        {"led state above 255",
         {"127.0.0.1:4001", "led", "256", "1"},
         "FIRST must be a number from 0 to 255, not '256'"},
        {"led seconds above 65535",
         {"127.0.0.1:4001", "led", "1", "2", "65536"},
         "SECONDS must be a number from 0 to 65535, not '65536'"},
        {"led with a sign", {"127.0.0.1:4001", "led", "1", "-2"}, "SECOND must be a number"},
        {"buzzer 4",
         {"127.0.0.1:4001", "buzzer", "4"},
         "buzzer needs 1 (long), 2 (short) or 3 (medium), not '4'"},
        {"buzzer without pattern", {"127.0.0.1:4001", "buzzer"}, "buzzer needs 1 (long)"},
        {"output maybe", {"127.0.0.1:4001", "output", "maybe"}, "output needs on or off, not 'maybe'"},
        {"register missing", {"127.0.0.1:4001", "write-register"}, "write-register: REG must be a number"},
        {"register above 255", {"127.0.0.1:4001", "write-register", "0x100", "00"}, "not '0x100'"},
        {"value with a letter O",
         {"127.0.0.1:4001", "write-register", "0x63", "6O"},
         "'6O' is neither hex bytes"},
        {"value with an odd digit",
         {"127.0.0.1:4001", "write-register", "0x63", "123"},
         "'123' has an odd number of hex digits"},
        {"value of one digit",
         {"127.0.0.1:4001", "write-register", "0x64", "8"},
         "write-register: '8' has an odd number of hex digits: HEX is whole bytes, two digits each"},
        {"value with an odd digit between pairs",
         {"127.0.0.1:4001", "write-register", "0x64", "00:8"},
         "'00:8' has an odd number of hex digits"},
        {"value too long for a secured block",
         {"127.0.0.1:4001", "write-register", "0xA2", long_value},
         "a value of 60 bytes, at most 59"},
        {"listen for 0 seconds", {"127.0.0.1:4001", "listen", "--seconds", "0"}, "from 1 to 86400, not '0'"},
        {"listen seconds missing", {"127.0.0.1:4001", "listen", "--seconds"}, "but it is missing"},
        {"listen seconds joined by =",
         {"127.0.0.1:4001", "listen", "--seconds=2"},
         "listen: --seconds takes its number as the next word (listen --seconds 2), not '--seconds=2'"},
        {"listen beyond a day", {"127.0.0.1:4001", "listen", "--seconds", "86401"}, "not '86401'"},
        {"unlimited listen before a command",
         {"127.0.0.1:4001", "listen", "version"},
         "listen without --seconds does not end, so it must be the last command"},
        {"reset before a command", {"127.0.0.1:4001", "reset", "version"}, "reset ends the connection"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tool_options options;
        std::string text;
        EXPECT_EQ(parse_outcome::bad_syntax, parse(c.arguments, options, text));
        EXPECT_NE(std::string::npos, text.find(c.message)) << text;
        EXPECT_EQ(std::string::npos, text.find('\n')) << "one line: " << text;
    }
}

// The options keep the path of the key file as it was given. The file has to exist for this line
// to be accepted, since the table of bad lines shows that a missing one is refused during parsing.
TEST(host_tool_command_line_test, key_file_is_taken_by_name) {
    // A directory of its own keeps the file apart from other tests.
    const std::string directory = make_test_directory();
    const std::string path = directory + "/key";
    // 32 hex digits, which are 16 bytes, closed by a line break as a text editor would leave it.
    write_text_file(path, "00112233445566778899AABBCCDDEEFF\n");
    tool_options options;
    std::string text;
    ASSERT_EQ(parse_outcome::run,
              parse({"--key-number", "2", "--key-file", path, "127.0.0.1:4001", "version"}, options, text))
        << text;
    EXPECT_EQ(2, options.key_number);
    // The option holds the name and not the content of the file.
    EXPECT_EQ(path, options.key_file);
    remove_test_directory(directory);
}

TEST(host_tool_command_line_test, help_and_version_are_answered) {
    for (const char *flag : {"--help", "-h", "--version"}) {
        SCOPED_TRACE(flag);
        tool_options options;
        std::string text;
        EXPECT_EQ(parse_outcome::answered, parse({flag}, options, text));
        EXPECT_FALSE(text.empty());
    }
    tool_options options;
    std::string help;
    parse({"--help"}, options, help);
    for (const char *part :
         {"--key-number", "--key-file", "--json", "--timeout", "ZELKTCP_OPERATOR_KEY", "ZELKTCP_ADMIN_KEY",
          "write-register REG HEX...", "listen [--seconds N]", "the reader ignores them", "Exit status"}) {
        EXPECT_NE(std::string::npos, help.find(part)) << "help lacks " << part;
    }
    std::string version;
    parse({"--version"}, options, version);
    EXPECT_EQ("zelktcp-host 2.0.0\n", version);
}

// One number text with its inclusive upper limit. For a refused text the expected value is 0,
// which is what the caller's variable held before.
struct number_case {
    const char *text;
    uint32_t limit;
    bool valid;
    uint32_t value;
};

// Covers the number reader behind the command arguments directly, including texts that are awkward
// to reach through a command line, such as the empty one.
TEST(host_tool_command_line_test, numbers_are_decimal_or_hex) {
    // The prefix 0x or 0X alone selects hex: 0x1f is 1 * 16 + 15 = 31, whereas 1a without it is
    // refused. A leading zero does not mean octal, so 08 is 8. The prefix needs at least one digit
    // after it, signs are refused, and one bad character spoils the whole text, as in 0x0g. The
    // limit itself is still valid: 255 passes where 256 does not.
    const number_case cases[] = {
        {.text = "0", .limit = 255, .valid = true, .value = 0},
        {.text = "255", .limit = 255, .valid = true, .value = 255},
        {.text = "256", .limit = 255, .valid = false, .value = 0},
        {.text = "0x1f", .limit = 255, .valid = true, .value = 31},
        {.text = "0X1F", .limit = 255, .valid = true, .value = 31},
        {.text = "08", .limit = 255, .valid = true, .value = 8},
        {.text = "0x", .limit = 255, .valid = false, .value = 0},
        {.text = "", .limit = 255, .valid = false, .value = 0},
        {.text = "+1", .limit = 255, .valid = false, .value = 0},
        {.text = "-1", .limit = 255, .valid = false, .value = 0},
        {.text = "1a", .limit = 255, .valid = false, .value = 0},
        {.text = "0x0g", .limit = 255, .valid = false, .value = 0},
        {.text = "65535", .limit = 65535, .valid = true, .value = 65535},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Starts at 0 so that the last expectation also catches a refused text that leaves a
        // partial result behind, such as the 1 of "1a".
        uint32_t value = 0;
        EXPECT_EQ(c.valid, parse_number(c.text, c.limit, value));
        EXPECT_EQ(c.value, value);
    }
}

} // namespace
