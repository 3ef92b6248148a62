#include "config/fault_settings.h"

#include "base/names.h"

namespace {

constexpr int permille_every_frame = ZELKTCP_FAULT_PERMILLE_MAX;
constexpr int delay_lowest_ms = ZELKTCP_FAULT_DELAY_MIN_MS;
constexpr int delay_highest_ms = ZELKTCP_FAULT_DELAY_MAX_MS;
constexpr int slice_gap_highest_ms = ZELKTCP_FAULT_SLICE_GAP_MAX_MS;
constexpr int kind_any = ZELKTCP_FAULT_KIND_ANY;

struct named_value {
    const char *name;
    int value;
};

const named_value actions[] = {
    {"drop", ZELKTCP_FAULT_DROP},       {"delay", ZELKTCP_FAULT_DELAY},
    {"corrupt", ZELKTCP_FAULT_CORRUPT}, {"duplicate", ZELKTCP_FAULT_DUPLICATE},
    {"slice", ZELKTCP_FAULT_SLICE},     {"close", ZELKTCP_FAULT_CLOSE},
    {"reset", ZELKTCP_FAULT_RESET},
};
// The names with an underscore are the ones JSON writers are used to; the first name of a value is its own.
const named_value directions[] = {{"to-host", ZELKTCP_TO_HOST},
                                  {"to-reader", ZELKTCP_TO_READER},
                                  {"to_host", ZELKTCP_TO_HOST},
                                  {"to_reader", ZELKTCP_TO_READER}};
const named_value kinds[] = {
    {"I", ZELKTCP_KIND_I_BLOCK},       {"IS", ZELKTCP_KIND_IS_BLOCK},    {"HELO", ZELKTCP_KIND_HELO},
    {"HELO-OK", ZELKTCP_KIND_HELO_OK}, {"AUTH", ZELKTCP_KIND_HELO_AUTH},
};

struct named_field {
    const char *name;
    fault_field field;
};
// "delay" is the older name of delay_ms, kept so that files and scripts written with it still work.
const named_field fields[] = {
    {"action", fault_field::action},     {"direction", fault_field::direction},
    {"permille", fault_field::permille}, {"count", fault_field::count},
    {"delay_ms", fault_field::delay_ms}, {"kind", fault_field::kind},
    {"delay", fault_field::delay_ms},
};
// The fields that follow the direction in the console.
const named_field setting_fields[] = {
    {"permille", fault_field::permille}, {"count", fault_field::count},
    {"delay_ms", fault_field::delay_ms}, {"kind", fault_field::kind},
    {"delay", fault_field::delay_ms},
};

template <size_t size> bool value_named(const named_value (&table)[size], std::string_view name, int &value) {
    for (const auto &entry : table) {
        if (same_name(name, entry.name)) {
            value = entry.value;
            return true;
        }
    }
    return false;
}

template <size_t size> const char *name_of(const named_value (&table)[size], int value) {
    for (const auto &entry : table) {
        if (entry.value == value) return entry.name;
    }
    return "";
}

} // namespace

const char fault_action_words[] = "drop, delay, corrupt, duplicate, slice, close or reset";
const char fault_direction_words[] = "to-host or to-reader";
const char fault_kind_words[] = "I, IS, HELO, HELO-OK or AUTH";

fault_setting fault_default(int action, int direction) {
    return fault_setting{{.direction = direction,
                          .action = action,
                          .permille = permille_every_frame,
                          .count = 0,
                          .param_ms = 0,
                          .block_kind = kind_any},
                         false};
}

bool fault_action_named(std::string_view name, int &action) {
    return value_named(actions, name, action);
}

bool fault_direction_named(std::string_view name, int &direction) {
    return value_named(directions, name, direction);
}

bool fault_kind_named(std::string_view name, int &block_kind) {
    return value_named(kinds, name, block_kind);
}

fault_field fault_field_named(std::string_view name) {
    for (const auto &entry : fields) {
        if (same_name(name, entry.name)) return entry.field;
    }
    return fault_field::none;
}

const char *fault_field_name(fault_field field) {
    for (const auto &entry : fields) {
        if (entry.field == field) return entry.name;
    }
    return "";
}

std::string_view fault_field_nearest(std::string_view typed, bool settings_only) {
    return settings_only ? nearest_name(typed, setting_fields, &named_field::name)
                         : nearest_name(typed, fields, &named_field::name);
}

std::string_view fault_action_nearest(std::string_view typed) {
    return nearest_name(typed, actions, &named_value::name);
}

std::string_view fault_direction_nearest(std::string_view typed) {
    return nearest_name(typed, directions, &named_value::name);
}

std::string_view fault_kind_nearest(std::string_view typed) {
    return nearest_name(typed, kinds, &named_value::name);
}

const char *fault_action_name(int action) {
    return name_of(actions, action);
}

const char *fault_direction_name(int direction) {
    return name_of(directions, direction);
}

bool fault_check(const fault_setting &setting, std::string_view suffix, std::string &error) {
    const ZelkTcp_Fault &fault = setting.fault;
    const std::string delay = "delay" + std::string(suffix);
    if (fault.action == ZELKTCP_FAULT_DELAY) {
        if (!setting.delay_given || fault.param_ms < delay_lowest_ms || fault.param_ms > delay_highest_ms) {
            error = delay + " needs " + std::to_string(delay_lowest_ms) + " to " +
                    std::to_string(delay_highest_ms) + " ms";
            return false;
        }
    } else if (fault.action == ZELKTCP_FAULT_SLICE) {
        // The reader already reassembles frames cut across receives: slicing what it receives shows nothing.
        if (fault.direction != ZELKTCP_TO_HOST) {
            error = "slice acts only to-host";
            return false;
        }
        if (fault.param_ms < 0 || fault.param_ms > slice_gap_highest_ms) {
            error = delay + " of a slice is the gap between pieces, 0 to " +
                    std::to_string(slice_gap_highest_ms) + " ms";
            return false;
        }
    } else if (setting.delay_given) {
        error = delay + " goes only with delay and slice";
        return false;
    }
    if (fault.block_kind == ZELKTCP_KIND_HELO && fault.direction != ZELKTCP_TO_HOST) {
        error = "kind HELO is sent only to-host";
        return false;
    }
    if (fault.block_kind == ZELKTCP_KIND_HELO_OK && fault.direction != ZELKTCP_TO_READER) {
        error = "kind HELO-OK is sent only to-reader";
        return false;
    }
    return true;
}
