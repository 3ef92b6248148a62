#include "commands/command_syntax.h"

#include <climits>

#include <zelktcp/zelktcp_rdr_simul.h>
#include <zelktcp/zelktcp_wire.h>

#include "base/names.h"
#include "base/reader_set.h"

namespace {

constexpr std::chrono::milliseconds longest_duration = std::chrono::hours(24);

const char blanks[] = " \t\r\n";

std::string_view trim(std::string_view text) {
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Splits the first word off `rest`, which keeps what follows it, leading blanks removed.
std::string_view next_word(std::string_view &rest) {
    const size_t end = rest.find_first_of(blanks);
    const std::string_view word = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : trim(rest.substr(end));
    return word;
}

bool parse_reader(std::string_view text, uint8_t &reader) {
    int value = 0;
    if (!parse_reader_number(text, value)) return false;
    reader = static_cast<uint8_t>(value);
    return true;
}

// A whole number of decimal digits, at most `highest`.
bool parse_number(std::string_view text, unsigned long highest, unsigned long &value) {
    if (text.empty()) return false;
    unsigned long result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<unsigned long>(c - '0');
        if (result > (highest - digit) / 10) return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

std::string bad_reader(std::string_view text, std::string_view also = "") {
    return "READER must be a number from 0 to 63" + std::string(also) + ", not '" + std::string(text) + "'";
}

// Checks a tag's text with the library's rule, naming what is wrong.
bool check_tag_text(std::string_view text, std::string &why) {
    const std::string terminated(text);
    char reason[256];
    if (ZelkTcp_CheckTagText(terminated.c_str(), reason, sizeof reason) == 1) return true;
    why = reason;
    return false;
}

const char *const timestamp_words[] = {"off", "monotonic", "wall", "on"};

struct wait_word {
    const char *name;
    wait_target target;
};
const wait_word wait_words[] = {
    {"session", wait_target::session},
    {"present", wait_target::present},
    {"plain", wait_target::plain},
    {"secure", wait_target::secure},
};
const char wait_word_list[] = "session, present, plain or secure";

const card_fields card_table[] = {
    {"w26", 0xFF, 0xFFFF},
    {"w34", 0xFFFF, 0xFFFF},
    {"w35", 0xFFF, 0xFFFFF},
    {"w37", 0xFFFF, 0x7FFFF},
};
const char card_format_words[] = "w26, w34, w35 or w37";

// Link states of ZelkTcp_ReaderStatus: the two of an open session.
constexpr int link_plain = 4;
constexpr int link_secure = 5;

const char fault_setting_words[] = "permille=, count=, delay_ms=, kind=";
constexpr unsigned long permille_highest = ZELKTCP_FAULT_PERMILLE_MAX;

bool fail(std::string &error, std::string_view name, const std::string &what) {
    error = std::string(name) + ": " + what;
    return false;
}

// Reads the settings that follow the direction of a fault command, each NAME=VALUE at most once; NAME in
// any letter case, delay= the older name of delay_ms=.
bool parse_fault_settings(std::string_view &rest, fault_setting &setting, std::string &error) {
    const std::string_view name = "fault";
    bool permille_given = false;
    bool count_given = false;
    bool kind_given = false;
    while (!rest.empty()) {
        const std::string_view word = next_word(rest);
        const size_t equals = word.find('=');
        const std::string_view key = word.substr(0, equals);
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view{} : word.substr(equals + 1);
        const fault_field field =
            equals == std::string_view::npos ? fault_field::none : fault_field_named(key);
        bool *given = nullptr;
        if (field == fault_field::permille) given = &permille_given;
        if (field == fault_field::count) given = &count_given;
        if (field == fault_field::delay_ms) given = &setting.delay_given;
        if (field == fault_field::kind) given = &kind_given;
        if (given == nullptr) {
            const std::string_view nearest = fault_field_nearest(key, true);
            return fail(error, name,
                        "unknown setting '" + std::string(word) + "'" +
                            did_you_mean(nearest.empty() ? "" : std::string(nearest) + "=") + " (" +
                            fault_setting_words + ")");
        }
        const std::string field_name = std::string(fault_field_name(field)) + "=";
        if (*given) return fail(error, name, field_name + " given twice");
        *given = true;
        unsigned long number = 0;
        // "permille= must be from 1 to 1000, not '0'", and what may follow.
        const auto refuse = [&](std::string_view rule, std::string_view after = {}) {
            std::string what = field_name;
            what += rule;
            what += ", not '";
            what += value;
            what += "'";
            what += after;
            return fail(error, name, what);
        };
        if (field == fault_field::permille) {
            if (!parse_number(value, permille_highest, number) || number == 0)
                return refuse(" must be from 1 to " + std::to_string(permille_highest));
            setting.fault.permille = static_cast<int>(number);
        } else if (field == fault_field::count) {
            if (!parse_number(value, INT_MAX, number))
                return refuse(" must be a whole number (0: until cleared)");
            setting.fault.count = static_cast<int>(number);
        } else if (field == fault_field::delay_ms) {
            if (!parse_number(value, INT_MAX, number)) return refuse(" must be a whole number of ms");
            setting.fault.param_ms = static_cast<int>(number);
        } else if (!fault_kind_named(value, setting.fault.block_kind)) {
            return refuse(std::string(" must be ") + fault_kind_words,
                          did_you_mean(fault_kind_nearest(value)));
        }
    }
    std::string problem;
    if (!fault_check(setting, "_ms=", problem)) return fail(error, name, problem);
    return true;
}

// wait READER [STATE] [LIMIT], the two in either order.
bool parse_wait(std::string_view &rest, console_command &command, std::string &error) {
    const std::string_view name = "wait";
    command.duration = default_wait_limit;
    bool target_given = false;
    bool limit_given = false;
    while (!rest.empty()) {
        const std::string_view word = next_word(rest);
        const wait_word *target = nullptr;
        for (const auto &entry : wait_words) {
            if (same_name(word, entry.name)) target = &entry;
        }
        std::chrono::milliseconds limit{};
        const bool is_limit = target == nullptr && parse_duration(word, limit);
        if ((target != nullptr && target_given) || (is_limit && limit_given))
            return fail(error, name, "unexpected '" + std::string(word) + "'");
        if (target != nullptr) {
            command.wait_for = target->target;
            target_given = true;
        } else if (is_limit) {
            command.duration = limit;
            limit_given = true;
        } else if (const std::string_view nearest = nearest_name(word, wait_words, &wait_word::name);
                   !nearest.empty()) {
            return fail(error, name,
                        "unknown STATE '" + std::string(word) + "'" + did_you_mean(nearest) + " (" +
                            wait_word_list + ")");
        } else {
            return fail(error, name,
                        "'" + std::string(word) + "' is neither a STATE (" + wait_word_list +
                            ") nor a LIMIT such as 500ms or 10s");
        }
    }
    return true;
}

} // namespace

bool parse_duration(std::string_view text, std::chrono::milliseconds &duration) {
    size_t digits = 0;
    long long value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        value = value * 10 + (text[digits] - '0');
        if (value > longest_duration.count()) return false;
        ++digits;
    }
    if (digits == 0) return false;
    const std::string_view unit = text.substr(digits);
    std::chrono::milliseconds result{};
    if (same_name(unit, "ms")) {
        result = std::chrono::milliseconds(value);
    } else if (same_name(unit, "s")) {
        result = std::chrono::seconds(value);
    } else {
        return false;
    }
    if (result > longest_duration) return false;
    duration = result;
    return true;
}

std::span<const card_fields> card_formats() {
    return card_table;
}

const card_fields *card_format_named(std::string_view name) {
    for (const auto &entry : card_table) {
        if (same_name(name, entry.format)) return &entry;
    }
    return nullptr;
}

bool wait_reached(wait_target target, const ZelkTcp_ReaderStatus &status) {
    switch (target) {
    case wait_target::present: return status.host_present != 0;
    case wait_target::plain: return status.link_state == link_plain;
    case wait_target::secure: return status.link_state == link_secure;
    case wait_target::session: break;
    }
    return status.link_state == link_plain || status.link_state == link_secure;
}

bool tag_text_check(std::string_view text, std::string &why) {
    if (text.empty()) {
        why = "missing TEXT";
        return false;
    }
    return check_tag_text(text, why);
}

bool parse_detail(std::string_view text, unsigned long &detail) {
    if (text.size() != 1 || text[0] < '0' || static_cast<unsigned long>(text[0] - '0') > detail_every_repeat)
        return false;
    detail = static_cast<unsigned long>(text[0] - '0');
    return true;
}

bool split_command_line(std::string_view line, std::string_view &name, std::string_view &rest) {
    rest = trim(line);
    if (rest.empty() || rest.front() == '#') return false;
    name = next_word(rest);
    return true;
}

bool parse_no_arguments(std::string_view /*name*/, std::string_view & /*rest*/, console_command & /*command*/,
                        std::string & /*error*/) {
    return true;
}

bool parse_reader_argument(std::string_view name, std::string_view &rest, console_command &command,
                           std::string &error) {
    if (rest.empty()) return fail(error, name, "missing READER");
    const std::string_view reader = next_word(rest);
    if (!parse_reader(reader, command.reader)) return fail(error, name, bad_reader(reader));
    return true;
}

bool parse_tag_arguments(std::string_view name, std::string_view &rest, console_command &command,
                         std::string &error) {
    if (!parse_reader_argument(name, rest, command, error)) return false;
    if (rest.empty()) return fail(error, name, "missing TEXT");
    std::string why;
    if (!check_tag_text(rest, why)) return fail(error, name, why);
    command.text = std::string(rest);
    rest = {};
    return true;
}

bool parse_wait_arguments(std::string_view name, std::string_view &rest, console_command &command,
                          std::string &error) {
    return parse_reader_argument(name, rest, command, error) && parse_wait(rest, command, error);
}

bool parse_sleep_arguments(std::string_view name, std::string_view &rest, console_command &command,
                           std::string &error) {
    if (rest.empty()) return fail(error, name, "missing DURATION");
    if (!parse_duration(next_word(rest), command.duration))
        return fail(error, name, "DURATION must be a whole number with ms or s, such as 500ms or 2s");
    return true;
}

// fault READER ACTION DIRECTION [settings], fault READER clear or fault all clear.
bool parse_fault_arguments(std::string_view /*typed*/, std::string_view &rest, console_command &command,
                           std::string &error) {
    const std::string_view name = "fault";
    if (rest.empty()) return fail(error, name, "missing READER");
    const std::string_view reader = next_word(rest);
    command.all_readers = same_name(reader, "all");
    if (!command.all_readers && !parse_reader(reader, command.reader))
        return fail(error, name, bad_reader(reader, " or all"));
    const std::string actions = "drop, delay, corrupt, duplicate, slice, close, reset or clear";
    if (rest.empty()) return fail(error, name, "missing ACTION (" + actions + ")");
    const std::string_view action = next_word(rest);
    if (same_name(action, "clear")) {
        command.kind = command_kind::fault_clear;
        return true;
    }
    if (command.all_readers) return fail(error, name, "all goes only with clear (fault all clear)");
    int action_value = 0;
    if (!fault_action_named(action, action_value)) {
        std::string_view nearest = fault_action_nearest(action);
        if (nearest.empty()) nearest = nearest_word(action, {"clear"});
        return fail(error, name,
                    "unknown action '" + std::string(action) + "'" + did_you_mean(nearest) + " (" + actions +
                        ")");
    }
    if (rest.empty())
        return fail(error, name, "missing DIRECTION (" + std::string(fault_direction_words) + ")");
    const std::string_view direction = next_word(rest);
    int direction_value = 0;
    if (!fault_direction_named(direction, direction_value))
        return fail(error, name,
                    "unknown direction '" + std::string(direction) + "'" +
                        did_you_mean(fault_direction_nearest(direction)) + " (" + fault_direction_words +
                        ")");
    command.fault = fault_default(action_value, direction_value);
    return parse_fault_settings(rest, command.fault, error);
}

bool parse_busy_arguments(std::string_view name, std::string_view &rest, console_command &command,
                          std::string &error) {
    if (!parse_reader_argument(name, rest, command, error)) return false;
    if (rest.empty()) return fail(error, name, "missing on or off");
    const std::string_view state = next_word(rest);
    if (!same_name(state, "on") && !same_name(state, "off"))
        return fail(error, name, "must be on or off, not '" + std::string(state) + "'");
    command.busy = same_name(state, "on");
    return true;
}

bool parse_detail_arguments(std::string_view name, std::string_view &rest, console_command &command,
                            std::string &error) {
    if (rest.empty()) return fail(error, name, "missing LEVEL (0, 1, 2 or 3)");
    const std::string_view level = next_word(rest);
    if (!parse_detail(level, command.number))
        return fail(error, name, "LEVEL must be 0, 1, 2 or 3, not '" + std::string(level) + "'");
    return true;
}

bool parse_optional_reader(std::string_view name, std::string_view &rest, console_command &command,
                           std::string &error) {
    command.all_readers = rest.empty();
    return command.all_readers || parse_reader_argument(name, rest, command, error);
}

// card READER FORMAT FACILITY NUMBER.
bool parse_card_arguments(std::string_view /*typed*/, std::string_view &rest, console_command &command,
                          std::string &error) {
    const std::string_view name = "card";
    if (rest.empty()) return fail(error, name, "missing READER");
    const std::string_view reader = next_word(rest);
    if (!parse_reader(reader, command.reader)) return fail(error, name, bad_reader(reader));
    if (rest.empty()) return fail(error, name, std::string("missing FORMAT (") + card_format_words + ")");
    const std::string_view format = next_word(rest);
    const card_fields *fields = card_format_named(format);
    if (fields == nullptr)
        return fail(error, name,
                    "unknown format '" + std::string(format) + "'" +
                        did_you_mean(nearest_name(format, card_table, &card_fields::format)) + " (" +
                        card_format_words + ")");
    command.text = fields->format;
    struct field_value {
        const char *name;
        unsigned long highest;
        unsigned long &value;
    };
    const field_value values[] = {{"FACILITY", fields->highest_facility, command.facility},
                                  {"NUMBER", fields->highest_number, command.number}};
    for (const auto &field : values) {
        if (rest.empty()) return fail(error, name, std::string("missing ") + field.name);
        const std::string_view text = next_word(rest);
        if (!parse_number(text, field.highest, field.value))
            return fail(error, name,
                        std::string(field.name) + " must be from 0 to " + std::to_string(field.highest) +
                            " for " + command.text + ", not '" + std::string(text) + "'");
    }
    return true;
}

bool parse_readers_arguments(std::string_view name, std::string_view &rest, console_command &command,
                             std::string &error) {
    if (rest.empty()) return fail(error, name, "missing SET (such as 0-3,7) or all");
    const std::string_view set = next_word(rest);
    if (!parse_reader_set(lower_name(set), command.readers))
        return fail(error, name,
                    "SET must be all or readers 0 to 63 and ranges, such as 0-3,7, not '" + std::string(set) +
                        "'");
    return true;
}

bool parse_timestamps_arguments(std::string_view name, std::string_view &rest, console_command &command,
                                std::string &error) {
    if (rest.empty()) return true;
    const std::string_view word = next_word(rest);
    for (const char *each : timestamp_words) {
        if (same_name(word, each)) command.text = each;
    }
    if (command.text.empty())
        return fail(error, name,
                    "must be off, monotonic, wall or on, not '" + std::string(word) + "'" +
                        did_you_mean(nearest_name(word, timestamp_words)));
    return true;
}

bool parse_capture_arguments(std::string_view name, std::string_view &rest, console_command &command,
                             std::string &error) {
    if (rest.empty()) return fail(error, name, "missing FILE or off");
    command.text = std::string(next_word(rest));
    if (same_name(command.text, "off")) command.text.clear();
    return true;
}
