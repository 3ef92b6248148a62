#include "http/metrics_text.h"

#include <vector>

#include "commands/command_actions.h"
#include "http/api_json.h"
#include "output/counter_lines.h"

namespace {

struct reader_metrics {
    reader_view view;
    ZelkTcp_ReaderCounters counters;
};

std::string labels(const reader_view &view) {
    return "{reader=\"" + std::to_string(view.index) + "\",port=\"" + std::to_string(view.status.port) +
           "\"}";
}

void family(std::string &text, const std::string &name, const char *type, const std::string &help) {
    text += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// A gauge of every reader, its value taken from the view.
struct gauge {
    const char *name;
    const char *help;
    long long (*value)(const reader_view &view);
};

const gauge gauges[] = {
    {"zelktcp_connected", "1 while a host connection is served",
     [](const reader_view &view) -> long long { return view.status.connected != 0 ? 1 : 0; }},
    {"zelktcp_host_present", "1 while the host counts as present",
     [](const reader_view &view) -> long long { return view.status.host_present != 0 ? 1 : 0; }},
    {"zelktcp_link_state",
     "link state: 0 closed, 1 announced, 2 challenged, 3 authenticated, 4 plain, 5 secure",
     [](const reader_view &view) -> long long { return view.status.link_state; }},
    {"zelktcp_busy", "1 while connections are closed at once",
     [](const reader_view &view) -> long long { return view.controls.busy ? 1 : 0; }},
    {"zelktcp_faults", "faults added and not cleared",
     [](const reader_view &view) -> long long { return view.controls.faults; }},
};

} // namespace

std::string metrics_text() {
    std::vector<reader_metrics> readers;
    for (int reader = 0; reader < ZELKTCP_MAX_READERS; ++reader) {
        reader_metrics entry{};
        if (!reader_view_take(reader, entry.view)) continue;
        if (ZelkTcp_GetReaderCounters(static_cast<unsigned char>(reader), &entry.counters) != 1) continue;
        readers.push_back(entry);
    }
    std::string text;
    for (const auto &counter : counter_names()) {
        const std::string name = std::string("zelktcp_") + counter.field_name + "_total";
        family(text, name, "counter",
               std::string("the reader's ") + counter.field_name + " counter (ZelkTcp_ReaderCounters)");
        for (const auto &entry : readers)
            text += name + labels(entry.view) + " " + std::to_string(entry.counters.*counter.field) + "\n";
    }
    for (const auto &entry : gauges) {
        family(text, entry.name, "gauge", entry.help);
        for (const auto &reader : readers)
            text += std::string(entry.name) + labels(reader.view) + " " +
                    std::to_string(entry.value(reader.view)) + "\n";
    }
    family(text, "zelktcp_running", "gauge", "1 while the readers are started");
    text += std::string("zelktcp_running ") + (actions_started() ? "1" : "0") + "\n";
    return text;
}
