// zelktcp-bench-e2e-readers: the library in a process of its own, as an embedding application runs it, so
// that its CPU time and memory are measured apart from the benchmark's hosts.
//
// Started by zelktcp-bench-e2e with the readers' stdout already pointing where the console output goes.
// Commands arrive one per line on descriptor 3, each answered by one line on descriptor 4:
//   usage       -> "usage <user_us> <system_us> <wall_ns> <rss_kib> <hwm_kib> <vm_kib> <threads>
//                   <reserved_kib> <reserved_regions>" (reserved: inaccessible anonymous mappings of 1 MiB
//                   or more, which is what a malloc arena keeps in reserve)
//   pump <ms>   -> "pump <lines> <wall_ns> <cpu_ns>": console and trace lines written through the library's
//                   own output path for <ms> while the readers go on
//   stop        -> readers stopped, "stopped", exit
// End of file on descriptor 3 stops the readers too.
#include "proc_status.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include <zelktcp/zelktcp_rdr_simul.h>

#include "trace/console.h"

namespace {

constexpr int command_fd = 3;
constexpr int report_fd = 4;
constexpr size_t region_threshold_kib = 1024;

int64_t clock_ns(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t timeval_us(const timeval &value) {
    return static_cast<int64_t>(value.tv_sec) * 1000000 + value.tv_usec;
}

// Inaccessible anonymous mappings of at least 1 MiB: the reserve of each malloc arena's heap.
void reserved_regions(long &kib, long &count) {
    kib = 0;
    count = 0;
    FILE *file = std::fopen("/proc/self/maps", "r");
    if (file == nullptr) return;
    char line[512];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        unsigned long start = 0;
        unsigned long end = 0;
        char permissions[8] = {};
        unsigned long offset = 0;
        char device[16] = {};
        unsigned long inode = 1;
        if (std::sscanf(line, "%lx-%lx %7s %lx %15s %lu", &start, &end, permissions, &offset, device,
                        &inode) != 6) {
            continue;
        }
        const long size_kib = static_cast<long>((end - start) / 1024);
        if (inode == 0 && std::strcmp(permissions, "---p") == 0 &&
            size_kib >= static_cast<long>(region_threshold_kib)) {
            kib += size_kib;
            ++count;
        }
    }
    std::fclose(file);
}

void report(const std::string &line) {
    const std::string text = line + "\n";
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = write(report_fd, text.data() + written, text.size() - written);
        if (count <= 0) return;
        written += static_cast<size_t>(count);
    }
}

void report_usage() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    long reserved_kib = 0;
    long reserved_count = 0;
    reserved_regions(reserved_kib, reserved_count);
    char line[256];
    std::snprintf(line, sizeof line, "usage %lld %lld %lld %ld %ld %ld %ld %ld %ld",
                  static_cast<long long>(timeval_us(usage.ru_utime)),
                  static_cast<long long>(timeval_us(usage.ru_stime)),
                  static_cast<long long>(clock_ns(CLOCK_MONOTONIC)), status_field("VmRSS"),
                  status_field("VmHWM"), status_field("VmSize"), status_field("Threads"), reserved_kib,
                  reserved_count);
    report(line);
}

// Writes the two kinds of line the readers write most, alternately: a formatted runtime line and a trace
// line of a frame (label, hex, CR LF), on this thread, outside the library lock as the listeners do.
void pump_lines(long milliseconds) {
    const uint8_t frame[18] = {0x12, 0xA0, 0x5C, 0x01, 0x9E, 0x33, 0x70, 0x0D, 0x42,
                               0xB8, 0x11, 0xC7, 0x2A, 0x64, 0xF0, 0x08, 0x9B, 0x5E};
    const int64_t start = clock_ns(CLOCK_MONOTONIC);
    const int64_t cpu_start = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    const int64_t end = start + milliseconds * 1000000;
    long lines = 0;
    int64_t now = start;
    while (now < end) {
        for (int i = 0; i < 64; ++i) {
            console_line("RDR%02d:Waiting...\n", i);
            trace_text("IP>");
            trace_hex(sizeof frame, frame);
            trace_newline();
        }
        lines += 128;
        now = clock_ns(CLOCK_MONOTONIC);
    }
    char line[128];
    std::snprintf(line, sizeof line, "pump %ld %lld %lld", lines, static_cast<long long>(now - start),
                  static_cast<long long>(clock_ns(CLOCK_THREAD_CPUTIME_ID) - cpu_start));
    report(line);
}

bool start_readers(int count, int base_port) {
    if (ZelkTcp_InitReaderLibrary() == 0) return false;
    for (int i = 0; i < count; ++i) {
        if (ZelkTcp_EnableReader(static_cast<unsigned char>(i), static_cast<unsigned short>(base_port + i)) ==
            0) {
            return false;
        }
    }
    return ZelkTcp_ReadersStart() != 0;
}

// Reads one command line from descriptor 3; false at end of file.
bool read_command(std::string &line) {
    line.clear();
    char c = 0;
    for (;;) {
        const ssize_t count = read(command_fd, &c, 1);
        if (count <= 0) return false;
        if (c == '\n') return true;
        line += c;
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: zelktcp-bench-e2e-readers READERS BASE_PORT\n");
        return 2;
    }
    const int count = std::atoi(argv[1]);
    const int base_port = std::atoi(argv[2]);
    if (count < 1 || count > ZELKTCP_MAX_READERS || base_port < 1 || base_port + count > 65536) return 2;
    if (!start_readers(count, base_port)) {
        report("failed");
        ZelkTcp_ShutdownReaderLibrary();
        return 1;
    }
    report("ready");
    std::string command;
    while (read_command(command)) {
        if (command == "usage") {
            report_usage();
        } else if (command.rfind("pump ", 0) == 0) {
            pump_lines(std::atol(command.c_str() + 5));
        } else if (command == "stop") {
            break;
        } else {
            report("unknown");
        }
    }
    ZelkTcp_ReadersStop();
    ZelkTcp_ShutdownReaderLibrary();
    report("stopped");
    return 0;
}
