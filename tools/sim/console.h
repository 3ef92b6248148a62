// The command console: reads command lines from a descriptor (a terminal, a pipe or a script file) and
// runs them against the library, until quit, a termination signal or the end of the input.
#pragma once
#include <array>
#include <string>

#include <zelktcp/zelktcp_rdr_simul.h>

enum class console_end {
    quit = 0,         // the quit command
    signal = 1,       // SIGINT or SIGTERM
    end_of_input = 2, // the input ended without quit
};

// Where the commands come from. `name` prefixes error lines with "NAME:LINE:" (a script or a pipe);
// empty for a terminal, whose user sees the line just typed.
// `tags_suppressed` marks the readers whose configured register 0x60 suppresses tag events, so that a
// dropped tag can be explained (a host may still change the register); `faults_configured` counts the
// faults the configuration added to each reader, for the status report.
struct console_input {
    int fd;
    std::string name;
    std::array<bool, ZELKTCP_MAX_READERS> tags_suppressed{};
    std::array<int, ZELKTCP_MAX_READERS> faults_configured{};
};

// Runs commands from `input` until one of the ends above; `signal_fd` is the descriptor of signals_open.
// `started` says whether the readers are started, and the start and stop commands update it.
// `failed_lines` counts the lines that got an error line.
console_end console_run(const console_input &input, int signal_fd, bool &started, size_t &failed_lines);
