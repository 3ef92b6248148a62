/*
 * Starts a child process on a guessed port range, tries other ranges until it comes up, then
 * questions, measures and stops it. A questioned child talks in lines over two pipes; a watched
 * one is followed through its console file and /proc. The descriptors in readers_process tell the
 * two apart: they stay -1 for a watched child, and usage and stop choose their path by that. spawn
 * fills the pid and descriptors, and reap clears them, so each attempt must be reaped before the
 * next spawn overwrites them.
 */
#include "readers_control.h"

#include "proc_status.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int child_command_fd = 3;
constexpr int child_report_fd = 4;
// Above the descriptors the child is given, so that no dup2 onto 3 or 4 is a no-op that keeps CLOEXEC.
constexpr int parent_fd_floor = 10;
constexpr int start_attempts = 12;
constexpr int lowest_port = 20000;
// With 64 ports to a slot this makes 625 slots, the last starting at 20000 + 624 * 64 = 59936, so
// the ports stay below 60000.
constexpr int port_span = 40000;

int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Moves a descriptor to the lowest free number from the floor up. The old one is closed whether or
// not the copy succeeded, so the caller owns just the new value, or -1.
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

// Setting -1 makes a second call harmless, which reap relies on for a watched process that has no
// pipes.
void close_fd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Reads one answer line; false on time-out or end of file.
bool read_line(readers_process &process, std::string &line, int timeout_ms) {
    // The deadline is fixed once, so answers arriving in pieces and interrupted polls do not
    // lengthen the wait.
    const int64_t deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        // Buffered bytes are looked at before polling, because one read may bring several lines.
        // With "ready\nusage 1" pending, "ready" is returned and "usage 1" stays for the next
        // call.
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
        // Zero is end of file: the child has closed its end. This shows only because spawn closed
        // the parent's copy of the write end.
        if (count <= 0) return false;
        process.pending.append(buffer, static_cast<size_t>(count));
    }
}

// A pipe may take only part of the text, so the loop goes on from the bytes already written and
// repeats an interrupted write.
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

// Polls for the exit every 10 ms and turns to SIGKILL once the time is up. With pid already -1 the
// loop is skipped and only the descriptors and buffered text are cleared, as after sim_serving has
// collected the exit status itself.
void reap(readers_process &process, int timeout_ms) {
    const int64_t deadline = monotonic_ms() + timeout_ms;
    while (process.pid > 0) {
        int status = 0;
        const pid_t done = waitpid(process.pid, &status, WNOHANG);
        if (done == process.pid || (done < 0 && errno != EINTR)) break;
        if (monotonic_ms() > deadline) {
            kill(process.pid, SIGKILL);
            // After SIGKILL a blocking wait is enough, and it collects the child so that no zombie
            // keeps the pid.
            waitpid(process.pid, &status, 0);
            break;
        }
        usleep(10000);
    }
    process.pid = -1;
    close_fd(process.command_fd);
    close_fd(process.report_fd);
    // Leftover bytes of this process would otherwise be taken for the first answer of the next
    // one.
    process.pending.clear();
}

// 0 when started, otherwise an errno value. A questioned process gets the command and report pipes as its
// descriptors 3 and 4; a watched one (the simulator) gets standard input from /dev/null and its standard
// error with its standard output.
int spawn(readers_process &process, const std::string &program, const std::vector<std::string> &arguments,
          const std::string &environment, bool questioned) {
    int command_pipe[2] = {-1, -1};
    int report_pipe[2] = {-1, -1};
    if (questioned && (!make_pipe(command_pipe) || !make_pipe(report_pipe))) return errno;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (questioned) {
        // dup2 leaves descriptors 3 and 4 open across exec, while the originals, at 10 or above,
        // close there by CLOEXEC.
        posix_spawn_file_actions_adddup2(&actions, command_pipe[0], child_command_fd);
        posix_spawn_file_actions_adddup2(&actions, report_pipe[1], child_report_fd);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    // O_TRUNC empties the console file on each attempt, so sim_serving cannot find the serving
    // line of an earlier process.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, process.console_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added, so this must follow the opening of standard
    // output.
    if (!questioned) posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // posix_spawn takes non-const pointers but does not change the strings. The list only borrows
    // them, so `program` and `arguments` must outlive the call.
    std::vector<char *> argument_list = {const_cast<char *>(program.c_str())};
    for (const auto &argument : arguments)
        argument_list.push_back(const_cast<char *>(argument.c_str()));
    argument_list.push_back(nullptr);
    std::vector<char *> variables;
    for (char **entry = environ; *entry != nullptr; ++entry)
        variables.push_back(*entry);
    if (!environment.empty()) variables.push_back(const_cast<char *>(environment.c_str()));
    variables.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number itself instead of setting errno.
    const int result =
        posix_spawn(&pid, program.c_str(), &actions, nullptr, argument_list.data(), variables.data());
    posix_spawn_file_actions_destroy(&actions);
    if (questioned) {
        // The child's ends are closed here on success and failure alike; the parent's own ends are
        // closed below only on failure.
        close(command_pipe[0]);
        close(report_pipe[1]);
    }
    if (result != 0) {
        if (questioned) {
            close(command_pipe[1]);
            close(report_pipe[0]);
        }
        return result;
    }
    process.pid = pid;
    // For a watched process both values are still -1, the mark by which later calls recognise it.
    process.command_fd = command_pipe[1];
    process.report_fd = report_pipe[0];
    return 0;
}

// A base port for the `attempt`-th try: one of the 64-port slots of the range, spread by process and time.
uint16_t pick_base_port(int attempt) {
    const int slots = port_span / 64;
    // Unsigned arithmetic may wrap without harm, since the remainder always falls in 0 to 624. A
    // sum of 1000 gives slot 375 and base port 20000 + 375 * 64 = 44000.
    const int slot = static_cast<int>(
        (static_cast<unsigned>(getpid()) * 7919u + static_cast<unsigned>(monotonic_ms()) + attempt * 131u) %
        static_cast<unsigned>(slots));
    return static_cast<uint16_t>(lowest_port + slot * 64);
}

std::string file_text(const std::string &path) {
    FILE *file = std::fopen(path.c_str(), "rb");
    // A file that cannot be opened reads as empty, which sim_serving treats like a process that
    // has printed nothing yet.
    if (file == nullptr) return "";
    std::string text;
    char buffer[4096];
    size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, count);
    std::fclose(file);
    return text;
}

// The port of "sim http http://127.0.0.1:PORT/" in the simulator's output, 0 when there is none.
uint16_t http_port(const std::string &text) {
    const std::string line = "sim http http://127.0.0.1:";
    const size_t at = text.find(line);
    unsigned port = 0;
    if (at == std::string::npos || std::sscanf(text.c_str() + at + line.size(), "%u", &port) != 1) return 0;
    return static_cast<uint16_t>(port);
}

// Waits until the simulator says it serves (true) or ends (false, with its last output in `error`).
bool sim_serving(readers_process &process, std::string &error) {
    const int64_t deadline = monotonic_ms() + 10000;
    for (;;) {
        // The whole file is read again on each round, so a line caught half written is seen
        // complete on a later one.
        const std::string text = file_text(process.console_path);
        if (text.find("sim serving readers") != std::string::npos) {
            // The port comes from the same snapshot as the serving line, so it is found only if
            // its line is already in that text.
            process.http_port = http_port(text);
            return true;
        }
        int status = 0;
        if (waitpid(process.pid, &status, WNOHANG) == process.pid) {
            // waitpid has collected the process, so its pid may be reused; -1 keeps reap from
            // waiting for it or killing it.
            process.pid = -1;
            // The search starts before the closing newline: "a\nbusy\n" has 7 characters, the
            // search from index 5 finds the newline at 1, and "busy\n" remains. With no earlier
            // newline, npos + 1 wraps to 0 and the whole text is taken.
            error = text.substr(text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0) + 1);
            return false;
        }
        if (monotonic_ms() > deadline) {
            error = "no answer";
            return false;
        }
        usleep(10000);
    }
}

// The simulator's figures, read from /proc: it answers no question.
bool watched_usage(const readers_process &process, usage_sample &sample) {
    const int64_t cpu_ns = process_cpu_ns(process.pid);
    if (cpu_ns < 0) return false;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    sample.user_us = cpu_ns / 1000;
    // schedstat does not split user from system time, so the sum goes into user_us and
    // cpu_percent, which adds both, still comes out right.
    sample.system_us = 0;
    sample.wall_ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    sample.rss_kib = status_field("VmRSS", process.pid);
    sample.hwm_kib = status_field("VmHWM", process.pid);
    sample.vm_kib = status_field("VmSize", process.pid);
    sample.threads = status_field("Threads", process.pid);
    reserved_regions(process.pid, sample.reserved_kib, sample.reserved_regions);
    // A process that has exited but is not yet collected has no VmSize line; status_field then
    // gives -1 and the sample is refused.
    return sample.vm_kib > 0;
}

} // namespace

bool readers_start(readers_process &process, const std::string &program, int count,
                   const std::string &console_path, const std::string &environment, std::string &error) {
    process.count = count;
    process.console_path = console_path;
    for (int attempt = 0; attempt < start_attempts; ++attempt) {
        const uint16_t base_port = pick_base_port(attempt);
        // A failed spawn ends the search at once, since other ports would not help; only a process
        // that starts but does not get ready leads to another attempt.
        if (const int failure = spawn(process, program, {std::to_string(count), std::to_string(base_port)},
                                      environment, true);
            failure != 0) {
            error = "cannot start " + program + ": " + std::strerror(failure);
            return false;
        }
        process.base_port = base_port;
        std::string answer;
        // Another answer such as "failed", a time-out and end of file all count as a failed
        // attempt.
        if (read_line(process, answer, 10000) && answer == "ready") return true;
        reap(process, 5000);
    }
    error = "the readers did not start on any of " + std::to_string(start_attempts) + " port ranges";
    return false;
}

bool sim_start(readers_process &process, const std::string &program, int count,
               const std::string &config_path, const std::string &console_path, std::string &error,
               const std::vector<std::string> &options) {
    process.count = count;
    process.console_path = console_path;
    for (int attempt = 0; attempt < start_attempts; ++attempt) {
        const uint16_t base_port = pick_base_port(attempt);
        FILE *config = std::fopen(config_path.c_str(), "w");
        if (config == nullptr) {
            error = "cannot write " + config_path;
            return false;
        }
        // With base port 20064 and two readers, index 0 gets port 20064 and index 1 gets 20065.
        for (int i = 0; i < count; ++i)
            std::fprintf(config, "[[readers]]\nindex = %d\nport = %d\n", i, base_port + i);
        // Closing flushes the text, so the configuration is complete before the simulator is
        // started to read it.
        std::fclose(config);
        std::vector<std::string> arguments = {"--config", config_path};
        arguments.insert(arguments.end(), options.begin(), options.end());
        if (const int failure = spawn(process, program, arguments, "", false); failure != 0) {
            error = "cannot start " + program + ": " + std::strerror(failure);
            return false;
        }
        process.base_port = base_port;
        if (sim_serving(process, error)) return true;
        reap(process, 5000);
    }
    // The message ends with the reason of the last attempt, which sim_serving left in `error`.
    error =
        "the simulator did not start on any of " + std::to_string(start_attempts) + " port ranges: " + error;
    return false;
}

bool readers_command(readers_process &process, const std::string &command, std::string &answer,
                     int timeout_ms) {
    // The newline ends the command on the child's side, so `command` must not contain one itself.
    if (process.pid <= 0 || !write_all(process.command_fd, command + "\n")) return false;
    return read_line(process, answer, timeout_ms);
}

bool readers_usage(readers_process &process, usage_sample &sample) {
    // After a stop report_fd is -1 too, but pid is then -1, no such /proc directory opens and the
    // result is false.
    if (process.report_fd < 0) return watched_usage(process, sample);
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
    // A short or foreign answer gives false, though `sample` may have been partly overwritten by
    // then.
    return fields == 9;
}

void readers_stop(readers_process &process) {
    if (process.pid <= 0) return;
    std::string answer;
    if (process.command_fd >= 0) {
        // The answer is ignored, because reap decides by the process's exit whether it has
        // stopped.
        readers_command(process, "stop", answer);
    } else {
        kill(process.pid, SIGTERM);
    }
    reap(process, 10000);
}

double cpu_percent(const usage_sample &from, const usage_sample &to) {
    // Microseconds become nanoseconds to match the wall clock: 500000 us of CPU over 1000000000 ns
    // gives 50. Several busy threads can exceed 100, and samples without elapsed time give 0.
    const double cpu_ns =
        1000.0 * static_cast<double>((to.user_us + to.system_us) - (from.user_us + from.system_us));
    const double wall_ns = static_cast<double>(to.wall_ns - from.wall_ns);
    return wall_ns > 0 ? 100.0 * cpu_ns / wall_ns : 0.0;
}
