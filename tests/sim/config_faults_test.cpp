// Faults and the fault seed in the simulator's configuration file: what good files give, and the line and
// message of bad ones.
#include <gtest/gtest.h>

#include <string>

#include "config/config_file.h"

namespace {

// Every fault of every reader, and the seed, as text, so that a mismatch shows every field.
std::string describe_faults(const sim_config &config) {
    // The seed is optional, and text of its own marks its absence. A file with fault_seed = 0
    // gives "seed 0" and a file without the key gives "no seed", so the two can't be taken for
    // each other.
    std::string text = config.fault_seed ? "seed " + std::to_string(*config.fault_seed) + "\n" : "no seed\n";
    // Readers are written in the order config_parse left them, without sorting here, so the
    // expected text checks that order too. The second good file lists reader 5 before reader 1 and
    // expects reader 1 first.
    for (const auto &reader : config.readers) {
        // A reader without faults adds no line, which is why the first good file expects nothing
        // but "no seed". Within one reader the faults must stay in the file's order.
        for (const auto &setting : reader.faults) {
            const ZelkTcp_Fault &fault = setting.fault;
            text += "reader " + std::to_string(reader.index) + " direction " +
                    std::to_string(fault.direction) + " action " + std::to_string(fault.action) +
                    " permille " + std::to_string(fault.permille) + " count " + std::to_string(fault.count) +
                    " param_ms " + std::to_string(fault.param_ms) + " block_kind " +
                    std::to_string(fault.block_kind) + "\n";
        }
    }
    // The text ends with a newline even without faults, so each expected string needs its last
    // "\n".
    return text;
}

// Other test files define a good_case with other fields. The unnamed namespace keeps the types
// apart when the tests are linked into one program.
struct good_case {
    const char *name;
    const char *text;
    const char *expected; // describe_faults of the result
};

TEST(config_faults_test, GoodFilesGiveTheirFaults) {
    const good_case cases[] = {
        {"no fault, no seed", "[[readers]]\nindex = 0\nport = 4001\n", "no seed\n"},
        {"one fault with the defaults",
         "[[readers]]\nindex = 0\nport = 4001\n[[readers.faults]]\naction = \"drop\"\ndirection = "
         "\"to-host\"\n",
         "no seed\nreader 0 direction 1 action 1 permille 1000 count 0 param_ms 0 block_kind -1\n"},
        {"every field, two readers, the file's order kept, and a seed",
         "fault_seed = 4294967295\n"
         "[[readers]]\nindex = 5\nport = 4006\n"
         "[[readers.faults]]\naction = \"delay\"\ndirection = \"to-reader\"\ndelay_ms = 60000\npermille = 1\n"
         "count = 3\nkind = \"is\"\n"
         "[[readers.faults]]\naction = \"slice\"\ndirection = \"to-host\"\ndelay = 0\nkind = \"HELO\"\n"
         "[[readers]]\nindex = 1\nport = 4002\n"
         "faults = [{ action = \"reset\", direction = \"to-reader\", kind = \"HELO-OK\", count = 2147483647 "
         "}]\n",
         "seed 4294967295\n"
         "reader 1 direction 2 action 7 permille 1000 count 2147483647 param_ms 0 block_kind 80\n"
         "reader 5 direction 2 action 2 permille 1 count 3 param_ms 60000 block_kind 32\n"
         "reader 5 direction 1 action 5 permille 1000 count 0 param_ms 0 block_kind 64\n"},
        {"names and words in any letter case, direction with an underscore",
         "[[readers]]\nindex = 0\nport = 4001\n[[readers.Faults]]\nAction = \"DELAY\"\nDirection = "
         "\"To_Reader\"\n"
         "Delay_MS = 5\nKIND = \"helo-ok\"\n",
         "no seed\nreader 0 direction 2 action 2 permille 1000 count 0 param_ms 5 block_kind 80\n"},
        {"every action and kind",
         "fault_seed = 0\n[[readers]]\nindex = 0\nport = 4001\n"
         "[[readers.faults]]\naction = \"corrupt\"\ndirection = \"to-host\"\nkind = \"I\"\n"
         "[[readers.faults]]\naction = \"duplicate\"\ndirection = \"to-reader\"\nkind = \"AUTH\"\n"
         "[[readers.faults]]\naction = \"close\"\ndirection = \"to-host\"\nkind = \"auth\"\n"
         "[[readers.faults]]\naction = \"slice\"\ndirection = \"to-host\"\ndelay = 1000\n"
         "[[readers.faults]]\naction = \"delay\"\ndirection = \"to-host\"\ndelay = 1\n"
         "[[readers.faults]]\naction = \"drop\"\ndirection = \"to-reader\"\n"
         "[[readers.faults]]\naction = \"reset\"\ndirection = \"to-host\"\n"
         "[[readers.faults]]\naction = \"drop\"\ndirection = \"to-host\"\n",
         "seed 0\n"
         "reader 0 direction 1 action 3 permille 1000 count 0 param_ms 0 block_kind 0\n"
         "reader 0 direction 2 action 4 permille 1000 count 0 param_ms 0 block_kind 112\n"
         "reader 0 direction 1 action 6 permille 1000 count 0 param_ms 0 block_kind 112\n"
         "reader 0 direction 1 action 5 permille 1000 count 0 param_ms 1000 block_kind -1\n"
         "reader 0 direction 1 action 2 permille 1000 count 0 param_ms 1 block_kind -1\n"
         "reader 0 direction 2 action 1 permille 1000 count 0 param_ms 0 block_kind -1\n"
         "reader 0 direction 1 action 7 permille 1000 count 0 param_ms 0 block_kind -1\n"
         "reader 0 direction 1 action 1 permille 1000 count 0 param_ms 0 block_kind -1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim_config config{};
        std::string error;
        ASSERT_TRUE(config_parse(c.text, "test.toml", config, error)) << error;
        EXPECT_EQ(c.expected, describe_faults(config));
    }
}

// Shared by the two tests below, which differ in how they use text: the fault test puts a reader
// in front of it, the seed test passes it as the whole file.
struct bad_case {
    const char *name;
    const char *text;
    const char *expected_error; // the whole message, file and line included
};

// Each text follows a reader on lines 1 to 3; its fault table starts on line 4.
TEST(config_faults_test, BadFaultsNameTheLine) {
    const bad_case cases[] = {
        {"faults not as tables", "faults = 3\n",
         "test.toml:4: faults must be written as [[readers.faults]] tables"},
        {"a fault not a table", "faults = [3]\n", "test.toml:4: each fault must be a table"},
        {"unknown key", "[[readers.faults]]\naction = \"drop\"\ndirection = \"to-host\"\nchance = 5\n",
         "test.toml:7: unknown key 'chance' in [[readers.faults]]"},
        {"misspelt key", "[[readers.faults]]\naction = \"drop\"\ndirection = \"to-host\"\nkidn = \"I\"\n",
         "test.toml:7: unknown key 'kidn' in [[readers.faults]], did you mean kind?"},
        {"delay and delay_ms",
         "[[readers.faults]]\naction = \"delay\"\ndirection = \"to-host\"\ndelay_ms = 5\ndelay = 6\n",
         "test.toml:8: 'delay_ms' and 'delay' name the same setting: give one"},
        {"misspelt action", "[[readers.faults]]\naction = \"dorp\"\ndirection = \"to-host\"\n",
         "test.toml:5: action must be drop, delay, corrupt, duplicate, slice, close or reset, not 'dorp', "
         "did "
         "you mean drop?"},
        {"without action", "[[readers.faults]]\ndirection = \"to-host\"\n",
         "test.toml:4: fault without action"},
        {"without direction", "[[readers.faults]]\naction = \"drop\"\n",
         "test.toml:4: fault without direction"},
        {"unknown action", "[[readers.faults]]\naction = \"jam\"\ndirection = \"to-host\"\n",
         "test.toml:5: action must be drop, delay, corrupt, duplicate, slice, close or reset, not 'jam'"},
        {"action not a string", "[[readers.faults]]\naction = 1\ndirection = \"to-host\"\n",
         "test.toml:5: action must be a string: drop, delay, corrupt, duplicate, slice, close or reset"},
        {"unknown direction", "[[readers.faults]]\naction = \"drop\"\ndirection = \"host\"\n",
         "test.toml:6: direction must be to-host or to-reader, not 'host'"},
        {"unknown kind", "[[readers.faults]]\naction = \"drop\"\ndirection = \"to-host\"\nkind = \"ACK\"\n",
         "test.toml:7: kind must be I, IS, HELO, HELO-OK or AUTH, not 'ACK'"},
        {"kind as a number", "[[readers.faults]]\naction = \"drop\"\ndirection = \"to-host\"\nkind = 0\n",
         "test.toml:7: kind must be a string: I, IS, HELO, HELO-OK or AUTH"},
        {"permille 0", "[[readers.faults]]\naction = \"drop\"\ndirection = \"to-host\"\npermille = 0\n",
         "test.toml:7: permille must be from 1 to 1000, not 0"},
        {"permille 1001", "[[readers.faults]]\naction = \"drop\"\ndirection = \"to-host\"\npermille = 1001\n",
         "test.toml:7: permille must be from 1 to 1000, not 1001"},
        {"negative count", "[[readers.faults]]\naction = \"drop\"\ndirection = \"to-host\"\ncount = -1\n",
         "test.toml:7: count must be from 0 to 2147483647, not -1"},
        {"delay too long", "[[readers.faults]]\naction = \"delay\"\ndirection = \"to-host\"\ndelay = 60001\n",
         "test.toml:7: delay must be from 0 to 60000, not 60001"},
        {"delay as text", "[[readers.faults]]\naction = \"delay\"\ndirection = \"to-host\"\ndelay = \"1s\"\n",
         "test.toml:7: delay must be an integer"},
        {"delay without delay", "[[readers.faults]]\naction = \"delay\"\ndirection = \"to-host\"\n",
         "test.toml:4: delay_ms needs 1 to 60000 ms"},
        {"delay of 0", "[[readers.faults]]\naction = \"delay\"\ndirection = \"to-host\"\ndelay_ms = 0\n",
         "test.toml:4: delay_ms needs 1 to 60000 ms"},
        {"slice to the reader", "[[readers.faults]]\naction = \"slice\"\ndirection = \"to-reader\"\n",
         "test.toml:4: slice acts only to-host"},
        {"slice gap too long",
         "[[readers.faults]]\naction = \"slice\"\ndirection = \"to-host\"\ndelay = 1001\n",
         "test.toml:4: delay_ms of a slice is the gap between pieces, 0 to 1000 ms"},
        {"delay with drop", "[[readers.faults]]\naction = \"drop\"\ndirection = \"to-host\"\ndelay = 10\n",
         "test.toml:4: delay_ms goes only with delay and slice"},
        {"HELO to the reader",
         "[[readers.faults]]\naction = \"drop\"\ndirection = \"to-reader\"\nkind = \"HELO\"\n",
         "test.toml:4: kind HELO is sent only to-host"},
        {"nine faults",
         "faults = [\n"
         "{ action = \"drop\", direction = \"to-host\" }, { action = \"drop\", direction = \"to-host\" },\n"
         "{ action = \"drop\", direction = \"to-host\" }, { action = \"drop\", direction = \"to-host\" },\n"
         "{ action = \"drop\", direction = \"to-host\" }, { action = \"drop\", direction = \"to-host\" },\n"
         "{ action = \"drop\", direction = \"to-host\" }, { action = \"drop\", direction = \"to-host\" },\n"
         "{ action = \"drop\", direction = \"to-host\" },\n"
         "]\n",
         "test.toml:9: reader 0 has more than 8 faults"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim_config config{};
        std::string error;
        EXPECT_FALSE(config_parse(std::string("[[readers]]\nindex = 0\nport = 1\n") + c.text, "test.toml",
                                  config, error));
        EXPECT_EQ(c.expected_error, error);
    }
}

TEST(config_faults_test, BadSeedNamesTheLine) {
    // The seed must fit 32 bits without a sign. 4294967295 is accepted by the good files above,
    // and one more is refused here instead of wrapping to 0.
    const bad_case cases[] = {
        {"negative", "fault_seed = -1\n[[readers]]\nindex = 0\nport = 1\n",
         "test.toml:1: fault_seed must be from 0 to 4294967295, not -1"},
        {"too wide", "fault_seed = 4294967296\n[[readers]]\nindex = 0\nport = 1\n",
         "test.toml:1: fault_seed must be from 0 to 4294967295, not 4294967296"},
        {"text", "fault_seed = \"7\"\n[[readers]]\nindex = 0\nport = 1\n",
         "test.toml:1: fault_seed must be an integer"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim_config config{};
        std::string error;
        // The reader in each text is valid, so the seed is the one thing left to refuse.
        EXPECT_FALSE(config_parse(c.text, "test.toml", config, error));
        EXPECT_EQ(c.expected_error, error);
    }
}

} // namespace
