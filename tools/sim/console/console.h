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

// True when standard input has no commands to give: closed or open for writing only, or /dev/null unless
// `exit_on_eof` asks to read its end. Call before any descriptor is opened, which could take number 0.
bool stdin_gives_no_commands(bool exit_on_eof);

// Opens the script at `script_path`, or takes standard input when it is "" ("stdin" when it is not a
// terminal). False with `error` when the script cannot be read.
bool console_input_open(const std::string &script_path, console_input &input, std::string &error);

// Runs commands from `input` (commands/command_table.h) until one of the ends above; `signal_fd` is the
// descriptor of signals_open. `failed_lines` counts the lines that got an error line.
console_end console_run(const console_input &input, int signal_fd, size_t &failed_lines);
