// The Prometheus text exposition of the readers (format 0.0.4): every enabled reader's counters as
// zelktcp_NAME_total and its state as gauges, labelled with the reader's index and port.
#pragma once
#include <string>

// The whole exposition; call with export_lock held.
std::string metrics_text();
