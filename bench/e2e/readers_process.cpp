// zelktcp-bench-e2e-readers: the library in a process of its own, as an embedding application runs it, so
// that its CPU time and memory are measured apart from the benchmark's hosts.
//
// Started by zelktcp-bench-e2e with the readers' stdout already pointing where the console output goes. It
// answers the questions of readers_report.h, and one more:
//   pump <ms>   -> "pump <lines> <wall_ns> <cpu_ns>": console and trace lines written through the library's
//                   own output path for <ms> while the readers go on
#include "readers_report.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <zelktcp/zelktcp_rdr_simul.h>

#include "trace/console.h"

namespace {

int64_t clock_ns(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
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

bool pump_command(const std::string &command) {
    if (command.rfind("pump ", 0) != 0) return false;
    pump_lines(std::atol(command.c_str() + 5));
    return true;
}

} // namespace

int main(int argc, char **argv) {
    note_baseline();
    int count = 0;
    int base_port = 0;
    if (!readers_arguments(argc, argv, "zelktcp-bench-e2e-readers", count, base_port)) return 2;
    if (!start_readers(count, base_port)) {
        report("failed");
        ZelkTcp_ShutdownReaderLibrary();
        return 1;
    }
    report("ready");
    serve_commands(pump_command);
    ZelkTcp_ReadersStop();
    ZelkTcp_ShutdownReaderLibrary();
    report("stopped");
    return 0;
}
