// The command console: reads command lines from a descriptor (a terminal, a pipe or a script file) and
// runs them against the library, until quit, a termination signal or the end of the input.
#pragma once
#include <string>

enum class console_end {
    quit = 0,         // the quit command
    signal = 1,       // SIGINT or SIGTERM
    end_of_input = 2, // the input ended without quit
};

// Where the commands come from. `name` prefixes error lines with "NAME:LINE:" (a script or a pipe);
// empty for a terminal, whose user sees the line just typed.
struct console_input {
    int fd;
    std::string name;
};

// Runs commands from `input` (command_table.h) until one of the ends above; `signal_fd` is the
// descriptor of signals_open. `failed_lines` counts the lines that got an error line.
console_end console_run(const console_input &input, int signal_fd, size_t &failed_lines);
