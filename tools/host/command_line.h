// The command line of zelktcp-host: options, the reader's HOST:PORT and the commands, checked before any
// connection is made.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "host_commands.h"

// key_number 0 is the plain session, the default; 1 or 2 an authenticated one, with its key from
// `key_file` when that is not empty. `timeout` bounds each wait: the connection, the HELO, the
// authentication and each command's reply.
struct tool_options {
    std::string host;
    uint16_t port = 0;
    uint8_t key_number = 0;
    std::string key_file;
    std::string capture_path; // --capture: the pcapng file of the connection's frames, "" for none
    bool json = false;
    std::chrono::milliseconds timeout{5000};
    std::vector<host_command> commands;
};

enum class parse_outcome : uint8_t {
    run = 0,        // options and commands are complete
    answered = 1,   // --help or --version: `text` is what to print on standard output
    bad_syntax = 2, // `text` is a one-line message saying what is wrong
};

// The longest --timeout, in milliseconds: an hour.
constexpr long long max_timeout_ms = 3600000;

// Parses argv (argv[0] being the program) into `options`. CLI11's exceptions end here.
parse_outcome command_line_parse(int argc, const char *const *argv, tool_options &options, std::string &text);
