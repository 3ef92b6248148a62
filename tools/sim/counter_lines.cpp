/*
 * Formats one reader's counters as a single line by walking a table that pairs each printed name
 * with the struct field it stands for, so that a name and its value stay together.
 */
#include "counter_lines.h"

#include <cstdio>

namespace {

// Short names, as a host tester reads them: "in" is from the host, "out" to the host.
struct counter_name {
    const char *name;
    // A pointer to member, so the table holds no values itself: `counters.*counter.field` reads
    // the field from whichever struct the caller passed.
    unsigned long long ZelkTcp_ReaderCounters::*field;
};
const counter_name counter_names[] = {
    {"connections", &ZelkTcp_ReaderCounters::connections},
    {"refused", &ZelkTcp_ReaderCounters::connections_refused},
    {"frames-in", &ZelkTcp_ReaderCounters::frames_from_host},
    {"frames-out", &ZelkTcp_ReaderCounters::frames_to_host},
    {"bytes-in", &ZelkTcp_ReaderCounters::bytes_from_host},
    {"bytes-out", &ZelkTcp_ReaderCounters::bytes_to_host},
    {"refused-frames", &ZelkTcp_ReaderCounters::frames_refused},
    {"auth-ok", &ZelkTcp_ReaderCounters::auth_ok},
    {"auth-failed", &ZelkTcp_ReaderCounters::auth_failed},
    {"commands", &ZelkTcp_ReaderCounters::commands},
    {"admin-refused", &ZelkTcp_ReaderCounters::admin_refused},
    {"tags-sent", &ZelkTcp_ReaderCounters::tags_sent},
    {"tags-dropped", &ZelkTcp_ReaderCounters::tags_dropped},
    {"idle-timeouts", &ZelkTcp_ReaderCounters::idle_timeouts},
    {"faults", &ZelkTcp_ReaderCounters::faults_applied},
};

} // namespace

std::string line_counters(int reader, const ZelkTcp_ReaderCounters &counters) {
    char label[24];
    std::snprintf(label, sizeof label, "sim RDR%02d counters", reader);
    std::string line = label;
    // The table's order is the order printed, and each pair brings its own leading blank: "
    // connections 1", then " refused 0".
    for (const auto &counter : counter_names)
        line += std::string(" ") + counter.name + " " + std::to_string(counters.*counter.field);
    return line + "\n";
}
