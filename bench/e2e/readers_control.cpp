#include "readers_control.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr int child_command_fd = 3;
constexpr int child_report_fd = 4;
// Above the descriptors the child is given, so that no dup2 onto 3 or 4 is a no-op that keeps CLOEXEC.
constexpr int parent_fd_floor = 10;
constexpr int start_attempts = 12;
constexpr int lowest_port = 20000;
constexpr int port_span = 40000;

int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool raise_fd(int &fd) {
    const int raised = fcntl(fd, F_DUPFD_CLOEXEC, parent_fd_floor);
    close(fd);
    fd = raised;
    return fd >= 0;
}

bool make_pipe(int ends[2]) {
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    return raise_fd(ends[0]) && raise_fd(ends[1]);
}

void close_fd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Reads one answer line; false on time-out or end of file.
bool read_line(readers_process &process, std::string &line, int timeout_ms) {
    const int64_t deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        const size_t end = process.pending.find('\n');
        if (end != std::string::npos) {
            line = process.pending.substr(0, end);
            process.pending.erase(0, end + 1);
            return true;
        }
        const int64_t left = deadline - monotonic_ms();
        if (left <= 0) return false;
        pollfd watched{process.report_fd, POLLIN, 0};
        const int ready = poll(&watched, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buffer[512];
        const ssize_t count = read(process.report_fd, buffer, sizeof buffer);
        if (count <= 0) return false;
        process.pending.append(buffer, static_cast<size_t>(count));
    }
}

bool write_all(int fd, const std::string &text) {
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = write(fd, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        written += static_cast<size_t>(count);
    }
    return true;
}

void reap(readers_process &process, int timeout_ms) {
    const int64_t deadline = monotonic_ms() + timeout_ms;
    while (process.pid > 0) {
        int status = 0;
        const pid_t done = waitpid(process.pid, &status, WNOHANG);
        if (done == process.pid || (done < 0 && errno != EINTR)) break;
        if (monotonic_ms() > deadline) {
            kill(process.pid, SIGKILL);
            waitpid(process.pid, &status, 0);
            break;
        }
        usleep(10000);
    }
    process.pid = -1;
    close_fd(process.command_fd);
    close_fd(process.report_fd);
    process.pending.clear();
}

// 0 when started, otherwise an errno value.
int spawn(readers_process &process, const std::string &program, uint16_t base_port,
          const std::string &environment) {
    int command_pipe[2] = {-1, -1};
    int report_pipe[2] = {-1, -1};
    if (!make_pipe(command_pipe) || !make_pipe(report_pipe)) return errno;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, command_pipe[0], child_command_fd);
    posix_spawn_file_actions_adddup2(&actions, report_pipe[1], child_report_fd);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, process.console_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string count_text = std::to_string(process.count);
    const std::string port_text = std::to_string(base_port);
    std::vector<char *> arguments = {const_cast<char *>(program.c_str()),
                                     const_cast<char *>(count_text.c_str()),
                                     const_cast<char *>(port_text.c_str()), nullptr};
    std::vector<char *> variables;
    for (char **entry = environ; *entry != nullptr; ++entry)
        variables.push_back(*entry);
    if (!environment.empty()) variables.push_back(const_cast<char *>(environment.c_str()));
    variables.push_back(nullptr);
    pid_t pid = -1;
    const int result =
        posix_spawn(&pid, program.c_str(), &actions, nullptr, arguments.data(), variables.data());
    posix_spawn_file_actions_destroy(&actions);
    close(command_pipe[0]);
    close(report_pipe[1]);
    if (result != 0) {
        close(command_pipe[1]);
        close(report_pipe[0]);
        return result;
    }
    process.pid = pid;
    process.command_fd = command_pipe[1];
    process.report_fd = report_pipe[0];
    process.base_port = base_port;
    return 0;
}

} // namespace

bool readers_start(readers_process &process, const std::string &program, int count,
                   const std::string &console_path, const std::string &environment, std::string &error) {
    process.count = count;
    process.console_path = console_path;
    const int slots = port_span / 64;
    for (int attempt = 0; attempt < start_attempts; ++attempt) {
        const int slot = static_cast<int>((static_cast<unsigned>(getpid()) * 7919u +
                                           static_cast<unsigned>(monotonic_ms()) + attempt * 131u) %
                                          static_cast<unsigned>(slots));
        const auto base_port = static_cast<uint16_t>(lowest_port + slot * 64);
        if (const int failure = spawn(process, program, base_port, environment); failure != 0) {
            error = "cannot start " + program + ": " + std::strerror(failure);
            return false;
        }
        std::string answer;
        if (read_line(process, answer, 10000) && answer == "ready") return true;
        reap(process, 5000);
    }
    error = "the readers did not start on any of " + std::to_string(start_attempts) + " port ranges";
    return false;
}

bool readers_command(readers_process &process, const std::string &command, std::string &answer,
                     int timeout_ms) {
    if (process.pid <= 0 || !write_all(process.command_fd, command + "\n")) return false;
    return read_line(process, answer, timeout_ms);
}

bool readers_usage(readers_process &process, usage_sample &sample) {
    std::string answer;
    if (!readers_command(process, "usage", answer)) return false;
    long long user = 0;
    long long system = 0;
    long long wall = 0;
    const int fields = std::sscanf(answer.c_str(), "usage %lld %lld %lld %ld %ld %ld %ld %ld %ld", &user,
                                   &system, &wall, &sample.rss_kib, &sample.hwm_kib, &sample.vm_kib,
                                   &sample.threads, &sample.reserved_kib, &sample.reserved_regions);
    sample.user_us = user;
    sample.system_us = system;
    sample.wall_ns = wall;
    return fields == 9;
}

void readers_stop(readers_process &process) {
    if (process.pid <= 0) return;
    std::string answer;
    readers_command(process, "stop", answer);
    reap(process, 10000);
}

double cpu_percent(const usage_sample &from, const usage_sample &to) {
    const double cpu_ns =
        1000.0 * static_cast<double>((to.user_us + to.system_us) - (from.user_us + from.system_us));
    const double wall_ns = static_cast<double>(to.wall_ns - from.wall_ns);
    return wall_ns > 0 ? 100.0 * cpu_ns / wall_ns : 0.0;
}
