// Runs the built zelktcp-sim as a child process, with its output in files, for whole-program tests.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

// A running or ended simulator. The child's standard output and error go to files in `directory`.
struct sim_process {
    pid_t pid;
    int stdin_write; // write end of the child's standard input when it is a pipe, else -1
    std::string stdout_path;
    std::string stderr_path;
};

// A fresh directory for one test's files.
std::string make_test_directory();

// Removes the directory and its files, unless the test has failed: they are then kept for a look.
void remove_test_directory(const std::string &directory);

// Writes `text` to the file `path`.
void write_text_file(const std::string &path, const std::string &text);

// Everything in the file `path`, or "" when it cannot be read.
std::string read_text_file(const std::string &path);

// Starts the simulator with `arguments`. Its environment is the test's without any ZELKTCP_ variable,
// plus `environment`. Standard input is a pipe when `stdin_pipe`, /dev/null otherwise. False when the
// process cannot be started.
bool sim_start(const std::vector<std::string> &arguments,
               const std::vector<std::pair<std::string, std::string>> &environment, bool stdin_pipe,
               const std::string &directory, sim_process &process);

// Waits for the child to end, at most `limit`. Returns its exit status, or -1 when it did not end in time
// (it is then killed) or ended by a signal.
int sim_wait(sim_process &process, std::chrono::milliseconds limit);
