// The command line of zelktcp-sim: its options, checked and read into one record.
#pragma once
#include <string>

#include "base/reader_set.h"
#include "commands/command_syntax.h"
#include "http/http_api.h"

struct sim_options {
    std::string config_path;
    std::string script_path;
    std::string capture_path;
    bool exit_on_eof = false;
    bool no_console = false;
    bool keep_going = false;
    unsigned long detail = detail_default;
    reader_set readers = every_reader;
    std::string timestamps; // "monotonic" or "wall"; "" for none
    bool http = false;
    http_api_settings http_settings{}; // with `http`
};

// Reads the command line into `options`, the HTTP API's token also from ZELKTCP_HTTP_TOKEN. False when the
// program is to end at once with `status`: 0 after --help or --version, which are printed, or the usage
// status after a bad option, which gets one error line on standard error.
bool options_parse(int argc, char **argv, sim_options &options, int &status);
