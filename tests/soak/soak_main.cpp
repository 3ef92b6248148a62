// zelktcp-soak: 64 readers and 64 hosts on 127.0.0.1 for a bounded time, with the application thread
// presenting and removing tags and stopping and restarting the readers. Prints a summary; exits 1 on any
// violation.
//
//   zelktcp-soak [--minutes N | --seconds N] [--seed N] [--console FILE]
//
// --console keeps the library's console output in FILE, to look into a violation.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string_view>
#include <thread>

#include "soak.h"
#include "support/free_port.h"
#include "zelktcp/zelktcp_rdr_simul.h"

namespace {

using namespace soak;
using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

constexpr std::chrono::seconds default_duration{180};
constexpr milliseconds drain_timeout{15000};
constexpr milliseconds sample_interval{1000};
constexpr int start_attempts = 20;
// The memory check compares the second quarter of the run with the last: the first holds the warm-up
// (allocator arenas of 128 threads, OpenSSL, the tag ledgers). Sanitizer runtimes hold freed memory back
// on purpose, so their builds report the figures without checking them.
constexpr long rss_tolerance_kib = 1024;
constexpr std::chrono::seconds min_checked_duration{40};

struct options {
    std::chrono::seconds duration = default_duration;
    uint64_t seed = std::random_device{}();
    const char *console_path = nullptr;
};

bool parse_options(int argc, char **argv, options &out) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        if (i + 1 >= argc) return false;
        if (name == "--console") {
            out.console_path = argv[++i];
            continue;
        }
        const long value = std::strtol(argv[++i], nullptr, 10);
        if (value <= 0) return false;
        if (name == "--minutes") {
            out.duration = std::chrono::minutes(value);
        } else if (name == "--seconds") {
            out.duration = std::chrono::seconds(value);
        } else if (name == "--seed") {
            out.seed = static_cast<uint64_t>(value);
        } else {
            return false;
        }
    }
    return true;
}

size_t directory_entries(const char *path) {
    DIR *directory = opendir(path);
    if (directory == nullptr) return 0;
    size_t entries = 0;
    while (const dirent *entry = readdir(directory)) {
        if (entry->d_name[0] != '.') ++entries;
    }
    closedir(directory);
    return entries;
}

// The entries of `path` once they are `expected`, or as they stand after two seconds: a joined thread can
// still be listed for a moment after the join returned, while the kernel finishes reaping it.
size_t settled_entries(const char *path, size_t expected) {
    const auto until = clock_type::now() + std::chrono::seconds(2);
    size_t entries = directory_entries(path);
    while (entries != expected && clock_type::now() < until) {
        std::this_thread::sleep_for(milliseconds(1));
        entries = directory_entries(path);
    }
    return entries;
}

long rss_kib() {
    FILE *statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    long pages = 0;
    long resident = 0;
    const int read = std::fscanf(statm, "%ld %ld", &pages, &resident);
    std::fclose(statm);
    return read == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : 0;
}

// ---- Console -----------------------------------------------------------------------------------------

// The library's console output goes into a pipe, counted and searched for the run's keys.
struct console_sink {
    int saved_stdout = -1;
    int read_end = -1;
    std::thread pump;
    FILE *copy = nullptr; // --console
    uint64_t bytes = 0;
    bool key_seen = false;
};

void pump_console(console_sink &sink, std::vector<std::string> needles) {
    std::string window;
    char buffer[65536];
    for (;;) {
        const ssize_t count = read(sink.read_end, buffer, sizeof buffer);
        if (count <= 0) return;
        sink.bytes += static_cast<uint64_t>(count);
        if (sink.copy != nullptr) std::fwrite(buffer, 1, static_cast<size_t>(count), sink.copy);
        // Only the tail that a key could straddle is kept from the previous read.
        window.append(buffer, static_cast<size_t>(count));
        for (const std::string &needle : needles) {
            if (window.find(needle) != std::string::npos) sink.key_seen = true;
        }
        const size_t keep = needles.front().size();
        if (window.size() > keep) window.erase(0, window.size() - keep);
    }
}

std::string trace_hex(const zelktcp_host::aes_key &key) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (const uint8_t byte : key) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

bool console_open(console_sink &sink) {
    int ends[2];
    if (pipe(ends) != 0) return false;
    std::fflush(stdout);
    sink.saved_stdout = dup(STDOUT_FILENO);
    dup2(ends[1], STDOUT_FILENO);
    close(ends[1]);
    sink.read_end = ends[0];
    sink.pump = std::thread(pump_console, std::ref(sink),
                            std::vector<std::string>{trace_hex(operator_key), trace_hex(admin_key)});
    return true;
}

void console_close(console_sink &sink) {
    std::fflush(stdout);
    dup2(sink.saved_stdout, STDOUT_FILENO);
    close(sink.saved_stdout);
    sink.pump.join();
    close(sink.read_end);
    if (sink.copy != nullptr) std::fclose(sink.copy);
}

// ---- Callbacks -----------------------------------------------------------------------------------------

std::atomic<uint64_t> led_calls{0};
std::atomic<uint64_t> buzzer_calls{0};
constexpr int host_lost_pattern = 0x074; // first and second LED of the host-lost display

void on_connect(int reader) {
    if (reader >= 0 && reader < reader_count) connect_calls[reader].fetch_add(1);
}

void on_disconnect(int reader) {
    if (reader >= 0 && reader < reader_count) disconnect_calls[reader].fetch_add(1);
}

void on_led(int reader, int code, int, int) {
    led_calls.fetch_add(1);
    if (reader >= 0 && reader < reader_count && (code & 0xFF) == host_lost_pattern)
        host_lost_calls[reader].fetch_add(1);
}

void on_buzzer(int, int) {
    buzzer_calls.fetch_add(1);
}

// ---- Readers -------------------------------------------------------------------------------------------

bool configure_and_start() {
    for (int attempt = 0; attempt < start_attempts; ++attempt) {
        for (int reader = 0; reader < reader_count; ++reader) {
            const auto index = static_cast<unsigned char>(reader);
            reader_ports[reader].store(free_tcp_port());
            const reader_profile profile = profile_of(reader);
            const unsigned char tag_control[] = {0x00,
                                                 static_cast<unsigned char>(profile.removals ? 0x80 : 0x00)};
            const unsigned char checksum[] = {static_cast<unsigned char>(profile.checksum ? 0x02 : 0x00)};
            if (ZelkTcp_EnableReader(index, reader_ports[reader].load()) != 1 ||
                ZelkTcp_SetReaderId(index, profile.id.data()) != 1 ||
                ZelkTcp_ReaderPushConfig(index, 0x60, tag_control, sizeof tag_control) != 1 ||
                ZelkTcp_ReaderPushConfig(index, 0x6A, checksum, sizeof checksum) != 1) {
                return false;
            }
        }
        // Another program may have taken a port between the probe and the start: others are tried.
        if (ZelkTcp_ReadersStart() == 1) return true;
    }
    return false;
}

// Starts the readers again on their ports. Another program may take a port while they are stopped: such a
// reader moves to a free port. A start that fails with every port free is the library's fault.
bool restart() {
    for (int attempt = 0; attempt < start_attempts; ++attempt) {
        if (ZelkTcp_ReadersStart() == 1) return true;
        bool moved = false;
        for (int reader = 0; reader < reader_count; ++reader) {
            if (tcp_port_free(reader_ports[reader].load())) continue;
            const uint16_t port = free_tcp_port();
            if (ZelkTcp_EnableReader(static_cast<unsigned char>(reader), port) != 1) return false;
            reader_ports[reader].store(port);
            count(c_ports_moved);
            moved = true;
        }
        if (!moved) {
            violation(0, "the readers could not be started again on their free ports");
            return false;
        }
    }
    violation(0, "the readers could not be started again");
    return false;
}

// Waits until no strict event is on its way, so that a stop cannot be what loses one.
void drain_strict(const char *when) {
    const auto until = clock_type::now() + drain_timeout;
    for (int reader = 0; reader < reader_count; ++reader) {
        while (strict_outstanding(reader) > 0 && clock_type::now() < until)
            std::this_thread::sleep_for(milliseconds(10));
        give_up_strict(reader, when);
    }
}

// Stops the readers, checks that tags are refused meanwhile, and starts them again on the same ports.
bool stop_and_restart(std::mt19937_64 &random) {
    drain_strict("before the readers were stopped");
    readers_running.store(false);
    stop_epoch.fetch_add(1);
    count(c_stops);
    if (ZelkTcp_ReadersStop() != 1) violation(0, "ReadersStop refused while started");
    const auto stopped_until = clock_type::now() + milliseconds(50 + random() % 450);
    while (clock_type::now() < stopped_until) {
        const auto reader = static_cast<unsigned char>(random() % reader_count);
        if (ZelkTcp_ReaderSendTag(reader, "04A1B2C3") != 0) violation(reader, "tag taken while stopped");
        std::this_thread::sleep_for(milliseconds(5));
    }
    if (!restart()) return false;
    readers_running.store(true);
    return true;
}

struct rss_sample {
    double at; // fraction of the run
    long kib;
};

long peak_between(const std::vector<rss_sample> &samples, double from, double to) {
    long peak = 0;
    for (const rss_sample &sample : samples) {
        if (sample.at >= from && sample.at < to) peak = std::max(peak, sample.kib);
    }
    return peak;
}

void print_summary(const options &opts, double seconds, const console_sink &sink, size_t fds_before,
                   size_t fds_after, size_t threads_before, size_t threads_after,
                   const std::vector<rss_sample> &samples, long rss_growth, bool rss_checked) {
    std::printf("soak: %.0f s, 64 readers, 64 hosts, seed %llu\n", seconds,
                static_cast<unsigned long long>(opts.seed));
    for (size_t id = 0; id < counter_total; ++id) {
        std::printf("soak: %-32s %llu\n", counter_names[id],
                    static_cast<unsigned long long>(counters[id].load()));
    }
    std::printf("soak: %-32s %llu\n", "LED callbacks", static_cast<unsigned long long>(led_calls.load()));
    std::printf("soak: %-32s %llu\n", "buzzer callbacks",
                static_cast<unsigned long long>(buzzer_calls.load()));
    std::printf("soak: %-32s %.1f MiB\n", "console output", static_cast<double>(sink.bytes) / 1048576.0);
    std::printf("soak: %-32s %zu before, %zu after\n", "open file descriptors", fds_before, fds_after);
    std::printf("soak: %-32s %zu before, %zu after\n", "threads", threads_before, threads_after);
    std::printf("soak: %-32s %ld KiB second quarter, %ld KiB last quarter, %+ld KiB%s\n", "RSS peak",
                peak_between(samples, 0.25, 0.5), peak_between(samples, 0.75, 1.01), rss_growth,
                rss_checked ? "" : " (not checked in this build or run length)");
    const size_t violations = violation_count();
    for (const std::string &sample : violation_samples())
        std::printf("soak: violation: %s\n", sample.c_str());
    std::printf("soak: %zu violations: %s\n", violations, violations == 0 ? "PASS" : "FAIL");
}

} // namespace

int main(int argc, char **argv) {
    options opts;
    if (!parse_options(argc, argv, opts)) {
        std::fprintf(stderr, "usage: zelktcp-soak [--minutes N | --seconds N] [--seed N] [--console FILE]\n");
        return 2;
    }
    std::mt19937_64 random(opts.seed);
    for (auto *key : {&operator_key, &admin_key}) {
        for (uint8_t &byte : *key)
            byte = static_cast<uint8_t>(random());
    }
    console_sink sink;
    if (opts.console_path != nullptr && (sink.copy = std::fopen(opts.console_path, "w")) == nullptr) return 2;
    if (!console_open(sink)) return 2;
    // libcrypto sets itself up at its first use: done before the count.
    {
        zelktcp_host::aes_block warm{};
        zelktcp_host::aes_encrypt_block(operator_key, warm, warm);
    }
    const size_t fds_before = directory_entries("/proc/self/fd");
    const size_t threads_before = directory_entries("/proc/self/task");

    ZelkTcp_InitReaderLibrary();
    timing = soak_timing;
    ZelkTcp_SetReaderCallbacks(on_connect, on_disconnect, on_led, on_buzzer);
    ZelkTcp_SetSecuritySettings(operator_key.data(), admin_key.data(), 0);
    if (!configure_and_start()) {
        console_close(sink);
        std::fprintf(stderr, "soak: the readers could not be started\n");
        return 1;
    }
    readers_running.store(true);
    std::vector<std::thread> hosts;
    for (int reader = 0; reader < reader_count; ++reader)
        hosts.emplace_back(host_thread, reader, random());

    const auto start = clock_type::now();
    run_start = start;
    const auto end = start + opts.duration;
    auto next_sample = start;
    auto next_stop = start + std::chrono::seconds(10 + random() % 20);
    std::vector<rss_sample> samples;
    bool running = true;
    while (running && clock_type::now() < end) {
        const auto now = clock_type::now();
        if (now >= next_sample) {
            samples.push_back({std::chrono::duration<double>(now - start) / opts.duration, rss_kib()});
            next_sample += sample_interval;
        }
        if (now >= next_stop) {
            running = stop_and_restart(random);
            next_stop = clock_type::now() + std::chrono::seconds(10 + random() % 20);
            continue;
        }
        const int reader = static_cast<int>(random() % reader_count);
        if (random() % 10 < 7) {
            present_tag(reader);
        } else {
            remove_tag(reader);
        }
        // The pace of a busy site: a few hundred cards a second over the 64 readers.
        std::this_thread::sleep_for(milliseconds(2));
    }
    drain_strict("by the end of the run");
    hosts_stop.store(true);
    for (std::thread &host : hosts)
        host.join();
    ZelkTcp_ShutdownReaderLibrary();
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();

    for (int reader = 0; reader < reader_count; ++reader) {
        if (connect_calls[reader].load() != disconnect_calls[reader].load()) {
            violation(reader, std::to_string(connect_calls[reader].load()) + " connections announced, " +
                                  std::to_string(disconnect_calls[reader].load()) + " ended");
        }
    }
    uint64_t announced = 0;
    for (const auto &calls : connect_calls)
        announced += calls.load();
    if (announced < counters[c_helo].load()) violation(0, "more HELOs received than connections announced");
    const size_t fds_after = directory_entries("/proc/self/fd");
    const size_t threads_after = settled_entries("/proc/self/task", threads_before);
    if (fds_after != fds_before) violation(0, "open file descriptors did not return to where they started");
    if (threads_after != threads_before) violation(0, "threads did not return to where they started");
    const bool rss_checked = !sanitized && opts.duration >= min_checked_duration;
    const long rss_growth = peak_between(samples, 0.75, 1.01) - peak_between(samples, 0.25, 0.5);
    if (rss_checked && rss_growth > rss_tolerance_kib) violation(0, "memory grew over the run");

    console_close(sink);
    if (sink.key_seen) violation(0, "a key appeared in the console output");
    print_summary(opts, seconds, sink, fds_before, fds_after, threads_before, threads_after, samples,
                  rss_growth, rss_checked);
    return violation_count() == 0 ? 0 : 1;
}
