#include "fault_settings.h"

#include <cctype>

namespace {

constexpr int permille_every_frame = 1000;
constexpr int delay_lowest_ms = 1;
constexpr int delay_highest_ms = 60000;
constexpr int slice_gap_highest_ms = 1000;
constexpr int kind_any = -1;
constexpr int kind_helo = 0x40;
constexpr int kind_helo_ok = 0x50;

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
const named_value directions[] = {{"to-host", ZELKTCP_TO_HOST}, {"to-reader", ZELKTCP_TO_READER}};
const named_value kinds[] = {
    {"I", 0x00}, {"IS", 0x20}, {"HELO", kind_helo}, {"HELO-OK", kind_helo_ok}, {"AUTH", 0x70},
};

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

template <size_t size> bool value_named(const named_value (&table)[size], std::string_view name, int &value) {
    for (const auto &entry : table) {
        if (name == entry.name) {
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
    for (const auto &entry : kinds) {
        if (same_ignoring_case(name, entry.name)) {
            block_kind = entry.value;
            return true;
        }
    }
    return false;
}

const char *fault_action_name(int action) {
    return name_of(actions, action);
}

const char *fault_direction_name(int direction) {
    return name_of(directions, direction);
}

bool fault_check(const fault_setting &setting, std::string_view assign, std::string &error) {
    const ZelkTcp_Fault &fault = setting.fault;
    const std::string delay = "delay" + std::string(assign);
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
    if (fault.block_kind == kind_helo && fault.direction != ZELKTCP_TO_HOST) {
        error = "kind HELO is sent only to-host";
        return false;
    }
    if (fault.block_kind == kind_helo_ok && fault.direction != ZELKTCP_TO_READER) {
        error = "kind HELO-OK is sent only to-reader";
        return false;
    }
    return true;
}
