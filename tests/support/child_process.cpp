#include "child_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace {

constexpr std::chrono::milliseconds poll_interval{10};
// Variables that begin with this are dropped from the inherited environment, so settings in the
// tester's shell cannot change a run; only those passed to child_start reach the child.
constexpr char own_variable_prefix[] = "ZELKTCP_";

} // namespace

std::string make_test_directory() {
    std::string pattern = "/tmp/zelktcp-test-XXXXXX";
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

bool child_start(const std::string &program, const std::vector<std::string> &arguments,
                 const environment_list &environment, bool stdin_pipe, const std::string &directory,
                 const std::string &name, child_process &child) {
    child.pid = -1;
    child.stdin_write = -1;
    child.stdout_path = directory + "/" + name + ".stdout";
    child.stderr_path = directory + "/" + name + ".stderr";
    // Everything the child needs is prepared here: between fork and exec it only rearranges descriptors.
    std::vector<std::string> argument_texts{program};
    argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment_texts;
    for (char **variable = environ; *variable != nullptr; ++variable) {
        if (std::strncmp(*variable, own_variable_prefix, std::strlen(own_variable_prefix)) != 0)
            environment_texts.emplace_back(*variable);
    }
    for (const auto &[variable, value] : environment)
        environment_texts.push_back(variable + "=" + value);
    // The pointers borrow the buffers of argument_texts and environment_texts, so both vectors
    // must be complete before this and stay untouched until execve. A null pointer ends each list.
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
        // Close-on-exec keeps the child from inheriting the pipe's write end; holding it, the
        // child would never see end of file on its own input. The dup2 copies below do not carry
        // the flag and survive execve.
        if (pipe2(input, O_CLOEXEC) != 0) input[0] = input[1] = -1;
    } else {
        input[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    const int output = open(child.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int errors = open(child.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool opened = input[0] >= 0 && output >= 0 && errors >= 0;
    if (opened) {
        child.pid = fork();
        if (child.pid == 0) {
            dup2(input[0], STDIN_FILENO);
            dup2(output, STDOUT_FILENO);
            dup2(errors, STDERR_FILENO);
            execve(argv[0], argv.data(), envp.data());
            // Reached only when execve fails. child_start has then still returned true, and
            // child_wait reports 127. _exit skips the exit handlers and stdio buffers copied from
            // the test process.
            _exit(127);
        }
    }
    for (const int fd : {input[0], output, errors}) {
        if (fd >= 0) close(fd);
    }
    const bool started = opened && child.pid > 0;
    if (started) {
        child.stdin_write = input[1];
    } else if (input[1] >= 0) {
        close(input[1]);
    }
    return started;
}

int child_wait(child_process &child, std::chrono::milliseconds limit) {
    // A pid of -1 must not reach the calls below: waitpid would take any child, and kill would
    // signal every process it may.
    if (child.pid <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t ended = waitpid(child.pid, &status, WNOHANG);
        if (ended == child.pid) break;
        if (ended < 0) return -1;
        // Checked after waitpid, so a child that has already ended is reported even with a limit
        // of zero.
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(child.pid, SIGKILL);
            // Collects the killed child, which would otherwise stay a zombie.
            waitpid(child.pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(poll_interval);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool child_ended(child_process &child, int &status) {
    int raw = 0;
    if (child.pid <= 0 || waitpid(child.pid, &raw, WNOHANG) != child.pid) return false;
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return true;
}

int child_stop(child_process &child, std::chrono::milliseconds limit) {
    if (child.pid <= 0) return -1;
    // A child that does not handle SIGTERM dies by the signal and yields -1; one that handles it
    // and exits with 0 yields 0.
    kill(child.pid, SIGTERM);
    return child_wait(child, limit);
}

bool wait_for_text(const std::string &path, const std::string &text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Searches the whole file each time, so text that arrives in two writes is still found.
    while (read_text_file(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(poll_interval);
    }
    return true;
}

std::string read_available(int fd) {
    std::string text;
    char chunk[4096];
    ssize_t count = 0;
    // Ends on 0 (end of file) or on an error, which includes a non-blocking descriptor having
    // nothing more to give.
    while ((count = read(fd, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(count));
    return text;
}
