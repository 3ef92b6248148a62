/*
 * Starts the simulator binary as a child with fork and execve, polls for its end, and handles the
 * small files a test needs around it. A test makes a directory, starts the child with it, may
 * write to the pipe in stdin_write and close it, then passes the same struct to the wait and reads
 * the two output files. The wait reaps the child, so one successful start goes with one wait. The
 * directory is removed last, after the files have been read.
 */
#include "sim_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace {

constexpr std::chrono::milliseconds exit_poll{10};
constexpr char own_variable_prefix[] = "ZELKTCP_";

} // namespace

std::string make_test_directory() {
    std::string pattern = "/tmp/zelktcp-sim-test-XXXXXX";
    const char *made = mkdtemp(pattern.data());
    return made == nullptr ? std::string("/tmp") : std::string(made);
}

void remove_test_directory(const std::string &directory) {
    if (!::testing::Test::HasFailure()) std::filesystem::remove_all(directory);
}

void write_text_file(const std::string &path, const std::string &text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

std::string read_text_file(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool sim_start(const std::vector<std::string> &arguments,
               const std::vector<std::pair<std::string, std::string>> &environment, bool stdin_pipe,
               const std::string &directory, sim_process &process) {
    process.stdout_path = directory + "/stdout.txt";
    process.stderr_path = directory + "/stderr.txt";
    process.stdin_write = -1;
    // Everything the child needs is prepared here: between fork and exec it only rearranges descriptors.
    std::vector<std::string> argument_texts{ZELKTCP_SIM_PATH};
    argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment_texts;
    for (char **variable = environ; *variable != nullptr; ++variable) {
        // Drops entries such as ZELKTCP_OPERATOR_KEY=..., so that settings in the tester's shell
        // cannot change a run.
        if (std::strncmp(*variable, own_variable_prefix, std::strlen(own_variable_prefix)) != 0)
            environment_texts.emplace_back(*variable);
    }
    for (const auto &[name, value] : environment)
        environment_texts.push_back(name + "=" + value);
    // The pointers lead into argument_texts and environment_texts, so they are taken only once
    // both vectors have stopped growing.
    std::vector<char *> argv;
    for (auto &text : argument_texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (auto &text : environment_texts)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    int input[2] = {-1, -1};
    if (stdin_pipe) {
        // Without O_CLOEXEC the child would keep its own copy of the write end across execve and
        // never see the end of its input.
        if (pipe2(input, O_CLOEXEC) != 0) return false;
    } else {
        input[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    const int output = open(process.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int errors = open(process.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (input[0] < 0 || output < 0 || errors < 0) return false;
    process.pid = fork();
    if (process.pid == 0) {
        dup2(input[0], STDIN_FILENO);
        dup2(output, STDOUT_FILENO);
        dup2(errors, STDERR_FILENO);
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails: sim_start returns true all the same, and sim_wait then
        // reports 127. _exit leaves alone the stdio buffers and exit handlers copied from the test
        // program.
        _exit(127);
    }
    close(input[0]);
    close(output);
    close(errors);
    process.stdin_write = input[1];
    return process.pid > 0;
}

int sim_wait(sim_process &process, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t ended = waitpid(process.pid, &status, WNOHANG);
        if (ended == process.pid) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(process.pid, SIGKILL);
            // Blocks until the killed child is reaped, so that no zombie is left.
            waitpid(process.pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(exit_poll);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
