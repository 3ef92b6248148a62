#include "base/reader_set.h"

#include <zelktcp/zelktcp_rdr_simul.h>

namespace {

reader_set bits_from_to(int first, int last) {
    reader_set bits = 0;
    for (int reader = first; reader <= last; ++reader)
        bits |= reader_set{1} << reader;
    return bits;
}

} // namespace

bool parse_reader_set(std::string_view text, reader_set &set) {
    if (text == "all") {
        set = every_reader;
        return true;
    }
    if (text.empty()) return false;
    reader_set parsed = 0;
    for (;;) {
        const size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        const size_t dash = item.find('-');
        int first = 0;
        int last = 0;
        if (!parse_reader_number(item.substr(0, dash), first)) return false;
        last = first;
        if (dash != std::string_view::npos &&
            (!parse_reader_number(item.substr(dash + 1), last) || last < first))
            return false;
        parsed |= bits_from_to(first, last);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    set = parsed;
    return true;
}

std::string reader_set_text(reader_set set) {
    if (set == every_reader) return "all";
    std::string text;
    int reader = 0;
    while (reader < ZELKTCP_MAX_READERS) {
        if (!reader_set_has(set, reader)) {
            ++reader;
            continue;
        }
        int last = reader;
        while (last + 1 < ZELKTCP_MAX_READERS && reader_set_has(set, last + 1))
            ++last;
        if (!text.empty()) text += ",";
        text += std::to_string(reader);
        if (last > reader) text += "-" + std::to_string(last);
        reader = last + 1;
    }
    return text.empty() ? "none" : text;
}

bool parse_reader_number(std::string_view text, int &reader) {
    if (text.empty() || text.size() > 2) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value >= ZELKTCP_MAX_READERS) return false;
    reader = value;
    return true;
}

bool reader_set_has(reader_set set, int reader) {
    return reader >= 0 && reader < ZELKTCP_MAX_READERS && ((set >> reader) & 1U) != 0;
}

int library_line_reader(std::string_view line) {
    constexpr std::string_view label = "RDR";
    constexpr size_t digits = 2;
    int reader = -1;
    if (line.size() < label.size() + digits + 1 || line.substr(0, label.size()) != label ||
        line[label.size() + digits] != ':' || !parse_reader_number(line.substr(label.size(), digits), reader))
        return -1;
    return reader;
}
