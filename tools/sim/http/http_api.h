// The simulator's HTTP API (docs/SIMULATOR.md): the readers' state and the console's commands as JSON
// routes, the event stream, the metrics and the dashboard page, served by a pool of threads beside the
// console.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "config/http_settings.h"

// What the server is started with: where it listens and the token every request must carry ("" for none).
struct http_api_settings {
    http_endpoint endpoint;
    std::string token;
};

// Binds the address, so that a port in use is found before any reader listens; connections wait in the
// socket's queue until http_api_serve. Sets `port` to the port bound (the system's choice for port 0).
// False with `error`, which says why (the address in use, for one), when it cannot listen.
bool http_api_bind(const http_api_settings &settings, uint16_t &port, std::string &error);

// Serves in threads of its own, the event hub and its feeds on, watching the link states of `readers` (the
// enabled ones); call after http_api_bind, once the readers have started.
void http_api_serve(const std::vector<int> &readers);

// Ends every event stream, wait and request, then the server's threads and the event hub, or lets go of a
// bound address that never served. Nothing when no server was bound. Call before the library shuts down.
void http_api_stop();
