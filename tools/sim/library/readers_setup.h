// Hands the configuration to the library and starts the readers.
#pragma once
#include <string>

#include "config/config_file.h"

// Initialises the library and sets, in this order, the security settings, the fault seed when one is given,
// the callbacks (library/library_feeds.h; lines in colour when `colour`), each reader's port and reader ID,
// its registers and its faults. False with `error` on a refusal.
bool readers_configure(const sim_config &config, bool colour, std::string &error);

// Checks that no other program holds an enabled reader's port, then starts the readers as
// readers_start_explained does. False with `error` naming the port and why when one cannot be bound.
bool readers_start_first(std::string &error);

// Starts the readers. The library does not say why it refuses, so after a refusal each enabled reader's
// port is bound again (the library has closed its own by then): false with `error` naming the first port
// that cannot be bound and why, else saying that the readers could not be started.
bool readers_start_explained(std::string &error);
