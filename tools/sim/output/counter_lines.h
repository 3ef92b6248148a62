// The names of the library's counters, in one table: the short ones of the counters command's lines and
// the field names the HTTP API and the metrics use.
#pragma once
#include <span>
#include <string>

#include <zelktcp/zelktcp_rdr_simul.h>

// "sim RDRnn counters connections 1 refused 0 frames-from-host 5 ... faults 2", in the order of the fields of
// ZelkTcp_ReaderCounters, ending in a line feed.
std::string line_counters(int reader, const ZelkTcp_ReaderCounters &counters);

// One counter: its field name in ZelkTcp_ReaderCounters ("frames_from_host"), its short name
// ("frames-from-host") and the field.
struct counter_name {
    const char *field_name;
    const char *short_name;
    unsigned long long ZelkTcp_ReaderCounters::*field;
};

// Every counter, in the order of the fields of ZelkTcp_ReaderCounters.
std::span<const counter_name> counter_names();
