#include "config/config_file.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <limits>

#include <toml++/toml.h>

#include <zelktcp/zelktcp_rdr_simul.h>
#include <zelktcp/zelktcp_wire.h>

#include "base/names.h"
#include "hex_bytes.h"
#include "secret_file.h"

namespace {

const key_bytes default_operator_key = ZELKTCP_DEFAULT_OPERATOR_KEY;
const key_bytes default_admin_key = ZELKTCP_DEFAULT_ADMIN_KEY;

constexpr uint8_t policy_all_bits =
    ZELKTCP_POLICY_SECURE_ONLY | ZELKTCP_POLICY_NO_OPERATOR_KEY | ZELKTCP_POLICY_NO_ADMIN_KEY;
constexpr int64_t highest_port = 65535;
constexpr int64_t highest_permille = ZELKTCP_FAULT_PERMILLE_MAX;
constexpr int64_t highest_fault_count = 2147483647;
constexpr int64_t highest_delay_ms = ZELKTCP_FAULT_DELAY_MAX_MS;
constexpr int64_t highest_fault_seed = 4294967295;

// Byte counts a register takes; only registers the reader stores are accepted, so that a mistyped
// number is reported instead of being silently ignored by the reader.
struct register_width {
    uint8_t number;
    uint8_t min_bytes;
    uint8_t max_bytes;
};
const register_width register_widths[] = {
    {0x60, 1, 2}, {0x61, 1, 1}, {0x62, 1, 1}, {0x63, 1, 1}, {0x64, 1, 1},
    {0x6A, 1, 1}, {0x6E, 1, 1}, {0x71, 2, 2}, {0xA2, 0, 8}, {0xA3, 0, 8},
};

// Where errors are reported: the file's name and the caller's error line.
struct parse_context {
    const std::string &source_name;
    std::string &error;
};

bool fail_at(parse_context &context, const toml::source_region &where, const std::string &what) {
    context.error = context.source_name + ":" + std::to_string(where.begin.line) + ": " + what;
    return false;
}

// True when a syntax error on line `line` (from 1) may lie in a key's text: that line, or one before it
// since the last table header, mentions a key (operator_key, admin_key, [keys], a misspelt key name). A
// value may run on over several lines, and toml++ quotes the text at the error. A line that starts with
// '[' inside an array's brackets is part of a value, not a header.
bool near_key_setting(std::string_view text, toml::source_index line) {
    constexpr std::string_view key_word = "key";
    const auto same_letter = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    bool key_seen = false;
    long open_brackets = 0;
    size_t start = 0;
    for (toml::source_index number = 1; number <= line && start <= text.size(); ++number) {
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view content = text.substr(start, end - start);
        const size_t first = content.find_first_not_of(" \t");
        if (open_brackets == 0 && first != std::string_view::npos && content[first] == '[') {
            key_seen = false;
        } else {
            open_brackets += std::count(content.begin(), content.end(), '[');
            open_brackets = std::max(0L, open_brackets - std::count(content.begin(), content.end(), ']'));
        }
        if (std::search(content.begin(), content.end(), key_word.begin(), key_word.end(), same_letter) !=
            content.end())
            key_seen = true;
        start = end + 1;
    }
    return key_seen;
}

// A syntax error as "SOURCE:LINE: toml++'s description"; near a key as "SOURCE:LINE:COLUMN:" and a
// description of its own, since toml++'s quotes the text at the error.
bool fail_syntax(parse_context &context, std::string_view text, const toml::parse_error &failure) {
    const toml::source_position &where = failure.source().begin;
    if (!near_key_setting(text, where.line))
        return fail_at(context, failure.source(), std::string(failure.description()));
    context.error = context.source_name + ":" + std::to_string(where.line) + ":" +
                    std::to_string(where.column) +
                    ": syntax error near a key setting (not shown, as it may hold a key); a key is a quoted "
                    "string of 32 hex digits";
    return false;
}

std::string hex_byte_text(uint8_t value) {
    static const char digits[] = "0123456789ABCDEF";
    return std::string{'0', 'x', digits[value >> 4], digits[value & 0x0F]};
}

// Two keys of one table name the same setting, in another letter case or by another name. Keys are
// visited in their sorted order, so the one on the later line is reported, after the other.
bool fail_same_setting(parse_context &context, const toml::key &one, const toml::key &other) {
    const bool one_first = one.source().begin.line <= other.source().begin.line;
    const toml::key &first = one_first ? one : other;
    const toml::key &later = one_first ? other : one;
    return fail_at(context, later.source(),
                   "'" + std::string(first.str()) + "' and '" + std::string(later.str()) +
                       "' name the same setting: give one");
}

// Refuses keys of `table` outside `allowed`, so that a misspelt setting is not silently ignored, and two
// keys that differ only in letter case, which name the same setting.
bool only_known_keys(parse_context &context, const toml::table &table,
                     std::initializer_list<std::string_view> allowed, const std::string &where) {
    for (auto at = table.begin(); at != table.end(); ++at) {
        const std::string_view key = at->first.str();
        if (std::none_of(allowed.begin(), allowed.end(),
                         [key](std::string_view name) { return same_name(key, name); }))
            return fail_at(context, at->first.source(),
                           "unknown key '" + std::string(key) + "' in " + where +
                               did_you_mean(nearest_word(key, allowed)));
        for (auto earlier = table.begin(); earlier != at; ++earlier) {
            if (same_name(earlier->first.str(), key))
                return fail_same_setting(context, earlier->first, at->first);
        }
    }
    return true;
}

// The node of `name` in `table`, its key written in any letter case; null when there is none.
const toml::node *key_node(const toml::table &table, std::string_view name) {
    for (const auto &[key, value] : table) {
        if (same_name(key.str(), name)) return &value;
    }
    return nullptr;
}

bool read_integer(parse_context &context, const toml::node &node, const std::string &name, int64_t low,
                  int64_t high, int64_t &value) {
    const auto *integer = node.as_integer();
    if (integer == nullptr) return fail_at(context, node.source(), name + " must be an integer");
    value = integer->get();
    if (value < low || value > high) {
        return fail_at(context, node.source(),
                       name + " must be from " + std::to_string(low) + " to " + std::to_string(high) +
                           ", not " + std::to_string(value));
    }
    return true;
}

// Reads a string of hex byte pairs of exactly `count` bytes; the message never repeats the text (keys).
bool read_fixed_hex(parse_context &context, const toml::node &node, const std::string &name, size_t count,
                    uint8_t *out) {
    const auto *text = node.as_string();
    std::vector<uint8_t> bytes;
    if (text == nullptr || !parse_hex_bytes(text->get(), bytes) || bytes.size() != count) {
        return fail_at(context, node.source(),
                       name + " must be a string of " + std::to_string(count * 2) + " hex digits (" +
                           std::to_string(count) + " bytes)");
    }
    std::copy(bytes.begin(), bytes.end(), out);
    return true;
}

// A register key is written 0x followed by one or two hex digits.
bool register_number(std::string_view key, uint8_t &number) {
    if (key.size() < 3 || key.size() > 4 || key[0] != '0' || (key[1] != 'x' && key[1] != 'X')) return false;
    int value = 0;
    for (size_t i = 2; i < key.size(); ++i) {
        const int digit = hex_digit_value(key[i]);
        if (digit < 0) return false;
        value = value * 16 + digit;
    }
    number = static_cast<uint8_t>(value);
    return true;
}

const register_width *find_register_width(uint8_t number) {
    for (const auto &width : register_widths) {
        if (width.number == number) return &width;
    }
    return nullptr;
}

bool read_registers(parse_context &context, const toml::node &node, reader_setting &reader) {
    const auto *table = node.as_table();
    if (table == nullptr)
        return fail_at(context, node.source(), "registers must be a table of register = \"hex bytes\"");
    std::vector<toml::source_region> key_sources; // of reader.registers, in the same order
    for (const auto &[key, value] : *table) {
        uint8_t number = 0;
        if (!register_number(key.str(), number)) {
            return fail_at(context, key.source(),
                           "register '" + std::string(key.str()) + "' must be written 0x60 to 0xA3");
        }
        const register_width *width = find_register_width(number);
        if (width == nullptr) {
            return fail_at(context, key.source(),
                           "register " + hex_byte_text(number) +
                               " is not one the reader stores (0x60-0x64, 0x6A, 0x6E, 0x71, 0xA2, 0xA3)");
        }
        // Keys are visited in text order ("0x6A" before "0x6a"), so the later line is the one reported.
        for (size_t earlier = 0; earlier < reader.registers.size(); ++earlier) {
            if (reader.registers[earlier].number != number) continue;
            const toml::source_region &later = key_sources[earlier].begin.line > key.source().begin.line
                                                   ? key_sources[earlier]
                                                   : key.source();
            return fail_at(context, later, "register " + hex_byte_text(number) + " given twice");
        }
        key_sources.push_back(key.source());
        const auto *text = value.as_string();
        register_setting setting{number, {}};
        if (text == nullptr || !parse_hex_bytes(text->get(), setting.value)) {
            return fail_at(context, value.source(),
                           "register " + hex_byte_text(number) + " must be a string of hex byte pairs");
        }
        if (setting.value.size() < width->min_bytes || setting.value.size() > width->max_bytes) {
            const std::string range =
                width->min_bytes == width->max_bytes
                    ? std::to_string(width->min_bytes)
                    : std::to_string(width->min_bytes) + " to " + std::to_string(width->max_bytes);
            return fail_at(context, value.source(),
                           "register " + hex_byte_text(number) + " takes " + range + " byte(s), not " +
                               std::to_string(setting.value.size()));
        }
        reader.registers.push_back(setting);
    }
    std::sort(reader.registers.begin(), reader.registers.end(),
              [](const register_setting &a, const register_setting &b) { return a.number < b.number; });
    return true;
}

// Reads a string that `named` turns into a value, in any letter case; the message lists the words it takes
// and the one `nearest` finds.
bool read_word(parse_context &context, const toml::node &node, const std::string &name, const char *words,
               bool (*named)(std::string_view, int &), std::string_view (*nearest)(std::string_view),
               int &value) {
    const auto *text = node.as_string();
    if (text == nullptr) return fail_at(context, node.source(), name + " must be a string: " + words);
    if (!named(text->get(), value))
        return fail_at(context, node.source(),
                       name + " must be " + words + ", not '" + text->get() + "'" +
                           did_you_mean(nearest(text->get())));
    return true;
}

// A fault's table: its fields by the names the console and the HTTP API use, in any letter case.
bool read_fault(parse_context &context, const toml::table &table, fault_setting &setting) {
    constexpr size_t field_count = static_cast<size_t>(fault_field::kind) + 1;
    std::array<const toml::node *, field_count> nodes{};
    std::array<const toml::key *, field_count> keys{};
    for (const auto &[key, value] : table) {
        const fault_field field = fault_field_named(key.str());
        if (field == fault_field::none)
            return fail_at(context, key.source(),
                           "unknown key '" + std::string(key.str()) + "' in [[readers.faults]]" +
                               did_you_mean(fault_field_nearest(key.str(), false)));
        const auto at = static_cast<size_t>(field);
        if (nodes[at] != nullptr) return fail_same_setting(context, *keys[at], key);
        nodes[at] = &value;
        keys[at] = &key;
    }
    const auto node = [&nodes](fault_field field) { return nodes[static_cast<size_t>(field)]; };
    const auto name = [&keys](fault_field field) {
        return std::string(keys[static_cast<size_t>(field)]->str());
    };
    if (node(fault_field::action) == nullptr) return fail_at(context, table.source(), "fault without action");
    if (node(fault_field::direction) == nullptr)
        return fail_at(context, table.source(), "fault without direction");
    int action_value = 0;
    int direction_value = 0;
    if (!read_word(context, *node(fault_field::action), name(fault_field::action), fault_action_words,
                   fault_action_named, fault_action_nearest, action_value) ||
        !read_word(context, *node(fault_field::direction), name(fault_field::direction),
                   fault_direction_words, fault_direction_named, fault_direction_nearest, direction_value))
        return false;
    setting = fault_default(action_value, direction_value);
    int64_t value = 0;
    if (const toml::node *permille = node(fault_field::permille)) {
        if (!read_integer(context, *permille, name(fault_field::permille), 1, highest_permille, value))
            return false;
        setting.fault.permille = static_cast<int>(value);
    }
    if (const toml::node *count = node(fault_field::count)) {
        if (!read_integer(context, *count, name(fault_field::count), 0, highest_fault_count, value))
            return false;
        setting.fault.count = static_cast<int>(value);
    }
    if (const toml::node *delay = node(fault_field::delay_ms)) {
        if (!read_integer(context, *delay, name(fault_field::delay_ms), 0, highest_delay_ms, value))
            return false;
        setting.fault.param_ms = static_cast<int>(value);
        setting.delay_given = true;
    }
    if (const toml::node *kind = node(fault_field::kind)) {
        if (!read_word(context, *kind, name(fault_field::kind), fault_kind_words, fault_kind_named,
                       fault_kind_nearest, setting.fault.block_kind))
            return false;
    }
    std::string problem;
    if (!fault_check(setting, "_ms", problem)) return fail_at(context, table.source(), problem);
    return true;
}

bool read_faults(parse_context &context, const toml::node &node, reader_setting &reader) {
    const auto *array = node.as_array();
    if (array == nullptr)
        return fail_at(context, node.source(), "faults must be written as [[readers.faults]] tables");
    for (const auto &element : *array) {
        const auto *table = element.as_table();
        if (table == nullptr) return fail_at(context, element.source(), "each fault must be a table");
        if (reader.faults.size() == faults_per_reader) {
            return fail_at(context, table->source(),
                           "reader " + std::to_string(reader.index) + " has more than " +
                               std::to_string(faults_per_reader) + " faults");
        }
        fault_setting setting{};
        if (!read_fault(context, *table, setting)) return false;
        reader.faults.push_back(setting);
    }
    return true;
}

bool read_reader(parse_context &context, const toml::table &table, reader_setting &reader) {
    if (!only_known_keys(context, table, {"index", "port", "reader_id", "registers", "faults"},
                         "[[readers]]"))
        return false;
    const toml::node *index = key_node(table, "index");
    const toml::node *port = key_node(table, "port");
    if (index == nullptr) return fail_at(context, table.source(), "reader without index");
    if (port == nullptr) return fail_at(context, table.source(), "reader without port");
    int64_t value = 0;
    if (!read_integer(context, *index, "index", 0, ZELKTCP_MAX_READERS - 1, value)) return false;
    reader.index = static_cast<uint8_t>(value);
    if (!read_integer(context, *port, "port", 1, highest_port, value)) return false;
    reader.port = static_cast<uint16_t>(value);
    reader.reader_id = default_reader_id(reader.index);
    if (const toml::node *id = key_node(table, "reader_id")) {
        if (!read_fixed_hex(context, *id, "reader_id", reader_id_length, reader.reader_id.data()))
            return false;
    }
    if (const toml::node *registers = key_node(table, "registers")) {
        if (!read_registers(context, *registers, reader)) return false;
    }
    if (const toml::node *faults = key_node(table, "faults")) {
        if (!read_faults(context, *faults, reader)) return false;
    }
    return true;
}

bool read_readers(parse_context &context, const toml::node &node, sim_config &config) {
    const auto *array = node.as_array();
    if (array == nullptr)
        return fail_at(context, node.source(), "readers must be written as [[readers]] tables");
    for (const auto &element : *array) {
        const auto *table = element.as_table();
        if (table == nullptr) return fail_at(context, element.source(), "each reader must be a table");
        reader_setting reader{};
        if (!read_reader(context, *table, reader)) return false;
        for (const auto &earlier : config.readers) {
            if (earlier.index == reader.index) {
                return fail_at(context, table->source(),
                               "reader index " + std::to_string(reader.index) + " given twice");
            }
            if (earlier.port == reader.port) {
                return fail_at(context, table->source(),
                               "port " + std::to_string(reader.port) + " is already used by reader " +
                                   std::to_string(earlier.index));
            }
        }
        config.readers.push_back(reader);
    }
    std::sort(config.readers.begin(), config.readers.end(),
              [](const reader_setting &a, const reader_setting &b) { return a.index < b.index; });
    return true;
}

bool read_keys(parse_context &context, const toml::node &node, sim_config &config) {
    const auto *table = node.as_table();
    if (table == nullptr) return fail_at(context, node.source(), "keys must be a table");
    if (!only_known_keys(context, *table, {"operator_key", "admin_key"}, "[keys]")) return false;
    if (const toml::node *key = key_node(*table, "operator_key")) {
        if (!read_fixed_hex(context, *key, "operator_key", key_length, config.operator_key.data()))
            return false;
    }
    if (const toml::node *key = key_node(*table, "admin_key")) {
        if (!read_fixed_hex(context, *key, "admin_key", key_length, config.admin_key.data())) return false;
    }
    return true;
}

// The policy is a number of ZELKTCP_POLICY_* bits, or a table naming them.
bool read_policy(parse_context &context, const toml::node &node, sim_config &config) {
    if (node.is_integer()) {
        int64_t value = 0;
        if (!read_integer(context, node, "security_policy", 0, policy_all_bits, value)) return false;
        config.security_policy = static_cast<uint8_t>(value);
        return true;
    }
    const auto *table = node.as_table();
    if (table == nullptr)
        return fail_at(context, node.source(), "security_policy must be a number or a table of booleans");
    if (!only_known_keys(context, *table, {"secure_only", "no_operator_key", "no_admin_key"},
                         "[security_policy]")) {
        return false;
    }
    struct policy_flag {
        const char *name;
        uint8_t bit;
    };
    const policy_flag flags[] = {
        {"secure_only", ZELKTCP_POLICY_SECURE_ONLY},
        {"no_operator_key", ZELKTCP_POLICY_NO_OPERATOR_KEY},
        {"no_admin_key", ZELKTCP_POLICY_NO_ADMIN_KEY},
    };
    config.security_policy = 0;
    for (const auto &flag : flags) {
        const toml::node *value = key_node(*table, flag.name);
        if (value == nullptr) continue;
        const auto *boolean = value->as_boolean();
        if (boolean == nullptr)
            return fail_at(context, value->source(), std::string(flag.name) + " must be true or false");
        if (boolean->get()) config.security_policy |= flag.bit;
    }
    return true;
}

// config_parse, and whether the [keys] table gives a key, which makes the file a secret.
bool parse_text(std::string_view text, const std::string &source_name, sim_config &config, bool &gives_key,
                std::string &error) {
    parse_context context{source_name, error};
    config = sim_config{{}, default_operator_key, default_admin_key, 0};
    gives_key = false;
    toml::table root;
    try {
        root = toml::parse(text, source_name);
    } catch (const toml::parse_error &failure) {
        return fail_syntax(context, text, failure);
    }
    if (!only_known_keys(context, root, {"readers", "keys", "security_policy", "fault_seed"}, "the file"))
        return false;
    if (const toml::node *readers = key_node(root, "readers")) {
        if (!read_readers(context, *readers, config)) return false;
    }
    if (config.readers.empty()) {
        error = source_name + ": no reader configured (add a [[readers]] table with index and port)";
        return false;
    }
    if (const toml::node *keys = key_node(root, "keys")) {
        if (!read_keys(context, *keys, config)) return false;
        const auto *table = keys->as_table();
        gives_key = key_node(*table, "operator_key") != nullptr || key_node(*table, "admin_key") != nullptr;
    }
    if (const toml::node *policy = key_node(root, "security_policy")) {
        if (!read_policy(context, *policy, config)) return false;
    }
    if (const toml::node *seed = key_node(root, "fault_seed")) {
        int64_t value = 0;
        if (!read_integer(context, *seed, "fault_seed", 0, highest_fault_seed, value)) return false;
        config.fault_seed = static_cast<uint32_t>(value);
    }
    return true;
}

} // namespace

reader_id_bytes default_reader_id(uint8_t index) {
    return reader_id_bytes{0, 0, 0, 0, 0, static_cast<uint8_t>(index + 1)};
}

sim_config config_default() {
    sim_config config{{}, default_operator_key, default_admin_key, 0};
    for (uint8_t index = 0; index < default_reader_count; ++index)
        config.readers.push_back(
            {index, static_cast<uint16_t>(default_first_port + index), default_reader_id(index), {}});
    return config;
}

bool config_parse(std::string_view text, const std::string &source_name, sim_config &config,
                  std::string &error) {
    bool gives_key = false;
    return parse_text(text, source_name, config, gives_key, error);
}

bool config_load_file(const std::string &path, sim_config &config, bool &secret_readable_by_others,
                      std::string &error) {
    std::string text;
    bool readable_by_others = false;
    std::string reason;
    if (!secret_file_read(path, std::numeric_limits<size_t>::max(), text, readable_by_others, reason)) {
        error = path + ": cannot be read: " + reason;
        return false;
    }
    bool gives_key = false;
    if (!parse_text(text, path, config, gives_key, error)) return false;
    secret_readable_by_others = gives_key && readable_by_others;
    return true;
}

bool config_key_from_text(const char *name, std::string_view text, key_bytes &key, std::string &error) {
    std::vector<uint8_t> bytes;
    if (!parse_hex_bytes(text, bytes) || bytes.size() != key_length) {
        error = std::string(name) + " must be 32 hex digits (16 bytes)";
        return false;
    }
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return true;
}

std::string default_keys_in_use(const sim_config &config) {
    const bool operator_default = config.operator_key == default_operator_key &&
                                  (config.security_policy & ZELKTCP_POLICY_NO_OPERATOR_KEY) == 0;
    const bool admin_default =
        config.admin_key == default_admin_key && (config.security_policy & ZELKTCP_POLICY_NO_ADMIN_KEY) == 0;
    if (operator_default && admin_default) return "operator key and administrator key";
    if (operator_default) return "operator key";
    if (admin_default) return "administrator key";
    return "";
}

bool policy_refuses_every_session(uint8_t security_policy) {
    return (security_policy & policy_all_bits) == policy_all_bits;
}
