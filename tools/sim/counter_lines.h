// The text of the counters command's lines, one per reader, kept apart from display_lines so that the
// counters' names are in one table.
#pragma once
#include <string>

#include <zelktcp/zelktcp_rdr_simul.h>

// "sim RDRnn counters connections 1 refused 0 frames-in 5 ... faults 2", in the order of the fields of
// ZelkTcp_ReaderCounters, ending in a line feed.
std::string line_counters(int reader, const ZelkTcp_ReaderCounters &counters);
