#include "output/counter_lines.h"

#include <cstdio>

namespace {

// Short names, as a host tester reads them; the directions in words, as the API's field names say them.
const counter_name counter_table[] = {
    {"connections", "connections", &ZelkTcp_ReaderCounters::connections},
    {"connections_refused", "refused", &ZelkTcp_ReaderCounters::connections_refused},
    {"frames_from_host", "frames-from-host", &ZelkTcp_ReaderCounters::frames_from_host},
    {"frames_to_host", "frames-to-host", &ZelkTcp_ReaderCounters::frames_to_host},
    {"bytes_from_host", "bytes-from-host", &ZelkTcp_ReaderCounters::bytes_from_host},
    {"bytes_to_host", "bytes-to-host", &ZelkTcp_ReaderCounters::bytes_to_host},
    {"frames_refused", "refused-frames", &ZelkTcp_ReaderCounters::frames_refused},
    {"auth_ok", "auth-ok", &ZelkTcp_ReaderCounters::auth_ok},
    {"auth_failed", "auth-failed", &ZelkTcp_ReaderCounters::auth_failed},
    {"commands", "commands", &ZelkTcp_ReaderCounters::commands},
    {"admin_refused", "admin-refused", &ZelkTcp_ReaderCounters::admin_refused},
    {"tags_sent", "tags-sent", &ZelkTcp_ReaderCounters::tags_sent},
    {"tags_dropped", "tags-dropped", &ZelkTcp_ReaderCounters::tags_dropped},
    {"idle_timeouts", "idle-timeouts", &ZelkTcp_ReaderCounters::idle_timeouts},
    {"faults_applied", "faults", &ZelkTcp_ReaderCounters::faults_applied},
};

} // namespace

std::span<const counter_name> counter_names() {
    return counter_table;
}

std::string line_counters(int reader, const ZelkTcp_ReaderCounters &counters) {
    char label[24];
    std::snprintf(label, sizeof label, "sim RDR%02d counters", reader);
    std::string line = label;
    for (const auto &counter : counter_table)
        line += std::string(" ") + counter.short_name + " " + std::to_string(counters.*counter.field);
    return line + "\n";
}
