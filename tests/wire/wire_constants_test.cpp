// The numbers of the public headers as the Python package, the Wireshark dissector and the dashboard page
// state them again in their own languages: every restatement must equal the header's value, so that a
// change made in the header alone fails here instead of misleading a tool.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <zelktcp/zelktcp_rdr_simul.h>
#include <zelktcp/zelktcp_wire.h>

#include "support/child_process.h"

namespace {

// The place decides how a value is found: the Python names are evaluated by an interpreter, while
// those of the other two are matched as literals in the source text.
enum class place { python, dissector, dashboard };

// One number stated again: where, under what name (an expression over the Python package's constants, a
// Lua local of the dissector, a const of the page's script), and the header's value as text.
struct restated {
    place where;
    std::string name;
    std::string header_value;
};

// Both sides of a comparison pass through decimal text, so the notation does not matter: 0x40 in a
// script and 64 in the header both become "64".
std::string number(long long value) {
    return std::to_string(value);
}

// `format` must give exactly two characters for a byte, because `pair` has room for two and the
// terminating null. The bytes 0A FF give "0aff" with "%02x" and "0AFF" with "%02X". The case
// counts, since the results are compared as text: Python's bytes.hex() writes lower case, and the
// dissector's string is taken as it stands.
std::string hex_text(const unsigned char *bytes, size_t count, const char *format) {
    std::string text;
    char pair[3];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(pair, sizeof pair, format, bytes[i]);
        text += pair;
    }
    return text;
}

// The one table behind all three tests. The names to evaluate in Python and the values to expect
// both come from it, so a new row for Python needs no change elsewhere. A row for the dissector or
// the page needs its name assigned a plain literal on a line of its own.
std::vector<restated> restated_numbers() {
    // The header gives these lists as initialisers; as local arrays they have a size that sizeof
    // and std::size can take, so a longer list in the header is followed without a change here.
    const char *const link_state_names[] = ZELKTCP_LINK_STATE_NAMES;
    const unsigned char operator_key[] = ZELKTCP_DEFAULT_OPERATOR_KEY;
    const unsigned char admin_key[] = ZELKTCP_DEFAULT_ADMIN_KEY;
    const unsigned char reset_confirmation[] = {ZELKTCP_RESET_CONFIRMATION_0, ZELKTCP_RESET_CONFIRMATION_1};
    // A Python name may be any expression, such as a lookup or a call of hex(), but a dissector or
    // dashboard name must be a single identifier. The LED and buzzer commands have two-byte tags,
    // and `>> 8` keeps the first byte: 0xD000 becomes 0xD0, compared as "208".
    std::vector<restated> rows = {
        {place::python, "MAX_READERS", number(ZELKTCP_MAX_READERS)},
        {place::python, "ALL_READERS", number(ZELKTCP_ALL_READERS)},
        {place::python, "TO_HOST", number(ZELKTCP_TO_HOST)},
        {place::python, "TO_READER", number(ZELKTCP_TO_READER)},
        {place::python, "FAULT_DIRECTIONS['to-host']", number(ZELKTCP_TO_HOST)},
        {place::python, "FAULT_DIRECTIONS['to-reader']", number(ZELKTCP_TO_READER)},
        {place::python, "DEFAULT_OPERATOR_KEY.hex()", hex_text(operator_key, sizeof operator_key, "%02x")},
        {place::python, "DEFAULT_ADMIN_KEY.hex()", hex_text(admin_key, sizeof admin_key, "%02x")},
        {place::python, "len(LINK_STATES)", number(static_cast<long long>(std::size(link_state_names)))},
        {place::python, "FAULT_ACTIONS['drop']", number(ZELKTCP_FAULT_DROP)},
        {place::python, "FAULT_ACTIONS['delay']", number(ZELKTCP_FAULT_DELAY)},
        {place::python, "FAULT_ACTIONS['corrupt']", number(ZELKTCP_FAULT_CORRUPT)},
        {place::python, "FAULT_ACTIONS['duplicate']", number(ZELKTCP_FAULT_DUPLICATE)},
        {place::python, "FAULT_ACTIONS['slice']", number(ZELKTCP_FAULT_SLICE)},
        {place::python, "FAULT_ACTIONS['close']", number(ZELKTCP_FAULT_CLOSE)},
        {place::python, "FAULT_ACTIONS['reset']", number(ZELKTCP_FAULT_RESET)},
        {place::python, "FAULT_KINDS['I']", number(ZELKTCP_KIND_I_BLOCK)},
        {place::python, "FAULT_KINDS['IS']", number(ZELKTCP_KIND_IS_BLOCK)},
        {place::python, "FAULT_KINDS['HELO']", number(ZELKTCP_KIND_HELO)},
        {place::python, "FAULT_KINDS['HELO-OK']", number(ZELKTCP_KIND_HELO_OK)},
        {place::python, "FAULT_KINDS['AUTH']", number(ZELKTCP_KIND_HELO_AUTH)},
        {place::python, "KIND_ANY", number(ZELKTCP_FAULT_KIND_ANY)},
        {place::python, "DATA_KINDS[0]", number(ZELKTCP_KIND_I_BLOCK)},
        {place::python, "DATA_KINDS[1]", number(ZELKTCP_KIND_IS_BLOCK)},
        {place::python, "FAULTS_MOST", number(ZELKTCP_FAULTS_PER_READER)},
        {place::python, "FAULT_PERMILLE_MOST", number(ZELKTCP_FAULT_PERMILLE_MAX)},
        {place::python, "FAULT_DELAY_MS_LEAST", number(ZELKTCP_FAULT_DELAY_MIN_MS)},
        {place::python, "FAULT_DELAY_MS_MOST", number(ZELKTCP_FAULT_DELAY_MAX_MS)},
        {place::python, "FAULT_SLICE_GAP_MS_MOST", number(ZELKTCP_FAULT_SLICE_GAP_MAX_MS)},
        {place::python, "TAG_BYTES_MOST", number(ZELKTCP_TAG_BYTES_MAX)},

        {place::dissector, "frame_header_size", number(ZELKTCP_FRAME_HEADER_SIZE)},
        {place::dissector, "longest_payload", number(ZELKTCP_FRAME_PAYLOAD_MAX)},
        {place::dissector, "reader_id_size", number(ZELKTCP_READER_ID_SIZE)},
        {place::dissector, "direction_bit", number(ZELKTCP_TYPE_DIRECTION_BIT)},
        {place::dissector, "kind_mask", number(ZELKTCP_TYPE_KIND_MASK)},
        {place::dissector, "low_nibble_mask", number(ZELKTCP_TYPE_LOW_NIBBLE)},
        {place::dissector, "kind_i_block", number(ZELKTCP_KIND_I_BLOCK)},
        {place::dissector, "kind_is_block", number(ZELKTCP_KIND_IS_BLOCK)},
        {place::dissector, "kind_helo", number(ZELKTCP_KIND_HELO)},
        {place::dissector, "kind_helo_ok", number(ZELKTCP_KIND_HELO_OK)},
        {place::dissector, "kind_helo_auth", number(ZELKTCP_KIND_HELO_AUTH)},
        {place::dissector, "key_operator", number(ZELKTCP_KEY_OPERATOR)},
        {place::dissector, "key_admin", number(ZELKTCP_KEY_ADMIN)},
        {place::dissector, "two_byte_tag_bit", number(ZELKTCP_TLV_TWO_BYTE_TAG_BIT)},
        // The dissector names a command by its first tag byte, as the reader picks it.
        {place::dissector, "command_identity", number(ZELKTCP_TLV_IDENTITY)},
        {place::dissector, "command_identity_short", number(ZELKTCP_TLV_IDENTITY_SHORT)},
        {place::dissector, "command_version", number(ZELKTCP_TLV_VERSION)},
        {place::dissector, "command_reader_id", number(ZELKTCP_TLV_READER_ID)},
        {place::dissector, "command_output", number(ZELKTCP_TLV_OUTPUT)},
        {place::dissector, "command_reset", number(ZELKTCP_TLV_RESET)},
        {place::dissector, "command_load_defaults", number(ZELKTCP_TLV_LOAD_DEFAULTS)},
        {place::dissector, "command_write_register", number(ZELKTCP_TLV_WRITE_REGISTER)},
        {place::dissector, "command_led", number(ZELKTCP_TLV_LED >> 8)},
        {place::dissector, "command_buzzer", number(ZELKTCP_TLV_BUZZER >> 8)},
        {place::dissector, "reply_identity", number(ZELKTCP_TLV_IDENTITY_REPLY)},
        {place::dissector, "reply_identity_short", number(ZELKTCP_TLV_IDENTITY_SHORT)},
        {place::dissector, "reply_version", number(ZELKTCP_TLV_VERSION)},
        {place::dissector, "reply_reader_id", number(ZELKTCP_TLV_READER_ID)},
        {place::dissector, "reply_tag", number(ZELKTCP_TLV_TAG_PRESENTED)},
        {place::dissector, "reply_tag_removals", number(ZELKTCP_TLV_TAG_SWITCHED)},
        {place::dissector, "reset_confirmation",
         hex_text(reset_confirmation, sizeof reset_confirmation, "%02X")},

        {place::dashboard, "led_timed_second_code", number(ZELKTCP_LED_TIMED_SECOND_CODE)},
        {place::dashboard, "led_time_unlimited", number(ZELKTCP_LED_TIME_LONGEST)},
    };
    // One row for each state ties its name to its index, so two names that change places fail. The
    // len(LINK_STATES) row above is still needed: it is what catches a state that only the package
    // has.
    for (size_t state = 0; state < std::size(link_state_names); ++state)
        rows.push_back({place::python, "LINK_STATES[" + number(static_cast<long long>(state)) + "]",
                        link_state_names[state]});
    return rows;
}

std::vector<std::string> names_of(place where) {
    std::vector<std::string> names;
    for (const auto &row : restated_numbers()) {
        if (row.where == where) names.push_back(row.name);
    }
    return names;
}

// NAME to its value for each line of `text` that reads `keyword` NAME = LITERAL, then what `rest` matches:
// a number's value in decimal, a string's without its quotes.
std::map<std::string, std::string> literal_assignments(const std::string &text, const std::string &keyword,
                                                       const std::string &rest) {
    // The name is group 1 and the literal group 2; groups inside `rest` come later and do not
    // shift them. The keyword must start the line, so an indented assignment is not seen. With the
    // dissector's `rest`, the line `local size = 0x10 -- bytes` gives "size" the value "16".
    const std::regex line_form("^" + keyword + R"( ([A-Za-z_0-9]+) = (0x[0-9A-Fa-f]+|-?[0-9]+|"[^"]*"))" +
                               rest + "$");
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch match;
        // A line of another form, such as an assignment of an expression, is passed over without a
        // message. If the table lists its name, expect_header_values reports it as not stated.
        if (!std::regex_match(line, match, line_form)) continue;
        const std::string literal = match[2];
        // Base 0 lets stoll take the 0x prefix as well as plain decimal. A number too large for
        // long long makes it throw, which fails the test.
        const std::string value = literal.front() == '"' ? literal.substr(1, literal.size() - 2)
                                                         : number(std::stoll(literal, nullptr, 0));
        // emplace keeps the first value when a name is assigned more than once in the text.
        values.emplace(match[1], value);
    }
    return values;
}

// What the package's constants give for each expression: every upper-case name of the modules that
// `import zelktcp` loads, wherever the package keeps it. A name that two modules give different values
// is an error of its own.
constexpr char python_evaluation[] = R"(
import sys, types
import zelktcp
constants = {}
for module_name, module in sorted(sys.modules.items()):
    if module_name != "zelktcp" and not module_name.startswith("zelktcp."):
        continue
    for name, value in vars(module).items():
        if name.isupper() and not isinstance(value, types.ModuleType):
            if name in constants and constants[name] != value:
                sys.exit(f"{name} has two values in the package: {constants[name]!r} and {value!r}")
            constants[name] = value
for expression in sys.argv[1:]:
    try:
        value = eval(expression, {}, constants)
    except Exception as error:
        print(f"{expression}\t!{error!r}")
        continue
    print(f"{expression}\t{value.hex() if isinstance(value, bytes) else value}")
)";

// Runs the evaluation over the package in the source tree; false, with the reason, when it does not run
// through.
bool python_values(std::map<std::string, std::string> &values, std::string &failure) {
    // With -c the script sees the arguments after its text as sys.argv[1:], so each expression is
    // passed whole as one argument, with no shell to quote it for.
    std::vector<std::string> arguments = {"-c", python_evaluation};
    const std::vector<std::string> expressions = names_of(place::python);
    arguments.insert(arguments.end(), expressions.begin(), expressions.end());
    const std::string directory = make_test_directory();
    child_process child;
    // PYTHONPATH makes the import find the package in the source tree, and PYTHONDONTWRITEBYTECODE
    // keeps the run from leaving cache files there.
    if (!child_start(ZELKTCP_PYTHON, arguments,
                     {{"PYTHONPATH", ZELKTCP_PYTHON_SOURCE}, {"PYTHONDONTWRITEBYTECODE", "1"}}, false,
                     directory, "python", child)) {
        failure = std::string(ZELKTCP_PYTHON) + " does not start";
        return false;
    }
    // The output is read only after the wait, when a child that ended has written all of it, and
    // before the directory that holds it is removed.
    const int status = child_wait(child, std::chrono::seconds(30));
    const std::string output = read_text_file(child.stdout_path);
    // This is set on success too, so only the return value tells whether the run worked. A name
    // with two values ends the script through sys.exit with a message, which goes to standard
    // error and so arrives here with a nonzero status.
    failure = read_text_file(child.stderr_path);
    remove_test_directory(directory);
    if (status != 0) return false;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        // The first tab parts the expression from its value. An expression that raised an error
        // has a value starting with "!", so it is kept and then shows up as a mismatch that
        // carries the Python error.
        if (tab != std::string::npos) values.emplace(line.substr(0, tab), line.substr(tab + 1));
    }
    return true;
}

// The check goes one way: every row of the table must be found in `values`, but a constant the
// tool has and the table lacks goes unnoticed.
void expect_header_values(place where, const std::map<std::string, std::string> &values, const char *file) {
    for (const auto &row : restated_numbers()) {
        if (row.where != where) continue;
        const auto found = values.find(row.name);
        if (found == values.end()) {
            // A missing name is a failure without an end to the loop, so one run lists every row
            // that is missing or differs.
            ADD_FAILURE() << file << " states no " << row.name;
            continue;
        }
        EXPECT_EQ(row.header_value, found->second) << row.name << " in " << file;
    }
}

TEST(wire_constants_test, the_python_package_states_the_headers_numbers) {
    std::map<std::string, std::string> values;
    std::string failure;
    // Without this stop, a script that did not run would be reported as a missing name for every
    // row instead of by its own error text.
    ASSERT_TRUE(python_values(values, failure)) << failure;
    expect_header_values(place::python, values, "the Python package");
}

TEST(wire_constants_test, the_dissector_states_the_headers_numbers) {
    const std::string lua = read_text_file(ZELKTCP_DISSECTOR_PATH);
    ASSERT_FALSE(lua.empty()) << ZELKTCP_DISSECTOR_PATH;
    // After the literal a Lua line may have only spaces and a `--` comment. A line that goes on
    // with anything else, such as `local size = 4 + 2`, does not match.
    expect_header_values(place::dissector, literal_assignments(lua, "local", R"(\s*(--.*)?)"),
                         ZELKTCP_DISSECTOR_PATH);
}

TEST(wire_constants_test, the_dashboard_states_the_headers_numbers) {
    const std::string page = read_text_file(ZELKTCP_DASHBOARD_PATH);
    // An empty text would make every row look unstated; stopping here names the path instead.
    ASSERT_FALSE(page.empty()) << ZELKTCP_DASHBOARD_PATH;
    // The whole page is searched, markup included, and the script's lines are told apart only by
    // starting with `const`. The semicolon is required here, and a `//` comment may follow it.
    expect_header_values(place::dashboard, literal_assignments(page, "const", R"(;\s*(//.*)?)"),
                         ZELKTCP_DASHBOARD_PATH);
}

} // namespace
