/*
 * Serves a line protocol on two inherited descriptors, one command at a time on the calling
 * thread. serve_commands reads a line, answers it through report or hands it to the program's own
 * handler, and returns on a stop or end of input. The baseline is the only state kept between
 * commands, so note_baseline has to run before whatever it is to be compared with.
 */
#include "readers_report.h"

#include "proc_status.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <sys/resource.h>
#include <unistd.h>

#include <zelktcp/zelktcp_rdr_simul.h>

namespace {

constexpr int command_fd = 3;
constexpr int report_fd = 4;

// Stays -1 until note_baseline runs, and also when the size cannot be read.
long baseline_vm_kib = -1;

int64_t timeval_us(const timeval &value) {
    return static_cast<int64_t>(value.tv_sec) * 1000000 + value.tv_usec;
}

void report_usage() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long reserved_kib = 0;
    long reserved_count = 0;
    reserved_regions(0, reserved_kib, reserved_count);
    char line[256];
    std::snprintf(line, sizeof line, "usage %lld %lld %lld %ld %ld %ld %ld %ld %ld",
                  static_cast<long long>(timeval_us(usage.ru_utime)),
                  static_cast<long long>(timeval_us(usage.ru_stime)),
                  static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec, status_field("VmRSS"),
                  status_field("VmHWM"), status_field("VmSize"), status_field("Threads"), reserved_kib,
                  reserved_count);
    report(line);
}

// Reads one command line from descriptor 3; false at end of file.
bool read_command(std::string &line) {
    line.clear();
    char c = 0;
    for (;;) {
        // Reading single bytes takes nothing past the newline, so no buffer has to be kept between
        // calls.
        const ssize_t count = read(command_fd, &c, 1);
        // A last line without a newline is dropped, not run as a command.
        if (count <= 0) return false;
        if (c == '\n') return true;
        line += c;
    }
}

} // namespace

bool readers_arguments(int argc, char **argv, const char *program, int &count, int &base_port) {
    if (argc == 3) {
        count = std::atoi(argv[1]);
        base_port = std::atoi(argv[2]);
        // The last port is base_port + count - 1: 65530 with 6 readers ends at 65535 and passes,
        // with 7 it fails. Text that is no number becomes 0 in atoi and falls below the lower
        // limits.
        if (count >= 1 && count <= ZELKTCP_MAX_READERS && base_port >= 1 && base_port + count <= 65536)
            return true;
    }
    std::fprintf(stderr, "usage: %s READERS BASE_PORT\n", program);
    return false;
}

void note_baseline() {
    baseline_vm_kib = status_field("VmSize");
}

void report(const std::string &line) {
    const std::string text = line + "\n";
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = write(report_fd, text.data() + written, text.size() - written);
        // A failed write drops the rest of the answer, and the caller is not told.
        if (count <= 0) return;
        written += static_cast<size_t>(count);
    }
}

void serve_commands(bool (*other)(const std::string &command)) {
    std::string command;
    while (read_command(command)) {
        if (command == "usage") {
            report_usage();
        } else if (command == "baseline") {
            report("baseline " + std::to_string(baseline_vm_kib));
        } else if (command == "stop") {
            // No answer is sent here, so the caller can shut its readers down first and then
            // report "stopped".
            return;
        } else if (other == nullptr || !other(command)) {
            report("unknown");
        }
    }
}
