// Runs the built programs (zelktcp-sim, zelktcp-host) as child processes with their output in files, for
// whole-program tests.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

// A running or ended child. Its standard output and error go to files; its standard input is a pipe when
// one was asked for, /dev/null otherwise.
struct child_process {
    pid_t pid = -1;
    int stdin_write = -1; // write end of the child's standard input when it is a pipe, else -1
    std::string stdout_path;
    std::string stderr_path;
};

using environment_list = std::vector<std::pair<std::string, std::string>>;

// A fresh directory for one test's files.
std::string make_test_directory();

// Removes the directory and its files, unless the test has failed: they are then kept for a look.
void remove_test_directory(const std::string &directory);

// Writes `text` to the file `path`.
void write_text_file(const std::string &path, const std::string &text);

// Everything in the file `path`, or "" when it cannot be read.
std::string read_text_file(const std::string &path);

// Starts `program` with `arguments`; its output goes to `directory`/`name`.stdout and .stderr. Its
// environment is the test's without any ZELKTCP_ variable, plus `environment`. Standard input is a pipe
// when `stdin_pipe` (its write end in `child.stdin_write`, for the caller to close), /dev/null otherwise.
// False when the process cannot be started.
bool child_start(const std::string &program, const std::vector<std::string> &arguments,
                 const environment_list &environment, bool stdin_pipe, const std::string &directory,
                 const std::string &name, child_process &child);

// Waits for the child to end, at most `limit`. Returns its exit status, or -1 when it did not end in time
// (it is then killed) or ended by a signal.
int child_wait(child_process &child, std::chrono::milliseconds limit);

// True when the child has ended, found without waiting: it is then reaped, and `status` is its exit status,
// or -1 when a signal ended it.
bool child_ended(child_process &child, int &status);

// Sends SIGTERM, then waits as child_wait does.
int child_stop(child_process &child, std::chrono::milliseconds limit);

// Everything a non-blocking descriptor (a pipe's read end, a socket) holds now, read without waiting.
std::string read_available(int fd);

// Waits until the file `path` holds `text`, at most `limit`; false when it does not in time.
bool wait_for_text(const std::string &path, const std::string &text, std::chrono::milliseconds limit);
