// The readers' own process, started by the benchmark: one of the readers' programs, which answers its
// questions (readers_report.h), or the simulator, which it watches from outside through /proc.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

// One running readers process. Invariant: pid > 0 exactly while the process runs and has not been waited
// for; the two descriptors are open exactly then, and only for a readers' program (-1 for the simulator).
struct readers_process {
    pid_t pid = -1;
    int command_fd = -1; // its descriptor 3, written here
    int report_fd = -1;  // its descriptor 4, read here
    std::string pending; // report bytes read past the last line
    int count = 0;       // enabled readers, 0 to count - 1 on base_port + index
    uint16_t base_port = 0;
    std::string console_path; // where the readers' stdout goes
    uint16_t http_port = 0;   // the simulator's HTTP API on 127.0.0.1, 0 when it serves none
};

// What the readers process reports of itself (see readers_report.h).
struct usage_sample {
    int64_t user_us = 0;
    int64_t system_us = 0;
    int64_t wall_ns = 0;
    long rss_kib = 0;
    long hwm_kib = 0;
    long vm_kib = 0;
    long threads = 0;
    long reserved_kib = 0; // inaccessible anonymous mappings of 1 MiB or more (arena reserves)
    long reserved_regions = 0;
};

// Starts `program` with `count` readers on a free range of ports, its stdout into `console_path`.
// `environment` entries ("NAME=VALUE") are added to the inherited environment. False with `error` set
// when no range could be started.
bool readers_start(readers_process &process, const std::string &program, int count,
                   const std::string &console_path, const std::string &environment, std::string &error);

// Starts the simulator `program` with `count` readers on a free range of ports, its configuration written
// to `config_path`, its standard input /dev/null, its standard output and error into `console_path`, and
// `options` on its command line (`--http 127.0.0.1:0` sets `http_port` from its "sim http" line). False
// with `error` set when no range could be started.
bool sim_start(readers_process &process, const std::string &program, int count,
               const std::string &config_path, const std::string &console_path, std::string &error,
               const std::vector<std::string> &options = {});

// Sends one command line and waits (up to `timeout_ms`) for its one-line answer.
bool readers_command(readers_process &process, const std::string &command, std::string &answer,
                     int timeout_ms = 10000);

// Asks for and parses a usage report; of the simulator, reads it from /proc (its CPU time, all in user_us,
// to the scheduler's nanosecond).
bool readers_usage(readers_process &process, usage_sample &sample);

// Stops the readers (the simulator by SIGTERM) and waits for the process; kills it (by its pid) when it does
// not end in time.
void readers_stop(readers_process &process);

// CPU of the process between two samples, in % of one core.
double cpu_percent(const usage_sample &from, const usage_sample &to);
