// Hands the configuration to the library and starts the readers.
#pragma once
#include <string>

#include "config_file.h"

// Initialises the library and sets, in this order, the security settings, the callbacks (lines in colour
// when `colour`), each reader's port and reader ID, and its registers. False with `error` on a refusal.
bool readers_configure(const sim_config &config, bool colour, std::string &error);

// Checks that no other program holds a configured port, then starts the readers. False with `error`
// naming the port when one is taken.
bool readers_start_first(const sim_config &config, std::string &error);
