// The simulator's HTTP API (docs/SIMULATOR.md): the readers' state and the console's commands as JSON
// routes, the event stream, the metrics and the dashboard page, served by a pool of threads beside the
// console.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "http_settings.h"

// What the server is started with: where it listens, the token every request must carry ("" for none) and
// the enabled readers, whose link states the event hub watches.
struct http_api_settings {
    http_endpoint endpoint;
    std::string token;
    std::vector<int> readers;
};

// Binds the address and serves in threads of its own, the event hub and its feeds on; call after the readers
// have started. Sets `port` to the port bound (the system's choice for port 0). False with `error`, which
// says why (the address in use, for one), when it cannot listen.
bool http_api_start(const http_api_settings &settings, uint16_t &port, std::string &error);

// Ends every event stream and request, then the server's threads and the event hub. Nothing when no server
// runs. Call before the library shuts down.
void http_api_stop();
