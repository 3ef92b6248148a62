// zelktcp-bench-e2e: the running simulator measured end to end over 127.0.0.1.
//
// The readers run in a process of their own (zelktcp-bench-e2e-readers, beside this program), with their
// console output in a file; the hosts run here, one thread each, on the host library. So the readers'
// CPU time and memory are the library's alone, and this program's own are reported beside them. The one
// table goes to this program's stdout; progress goes to stderr.
#include "proc_status.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <zelktcp/host.h>

#include "event_stream.h"
#include "readers_control.h"

namespace {

using namespace zelktcp_host;
using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The simulator's step, as the goals assume it: a pass of n readers counts n + 1 of these, and the
// bare ticker used for comparison wakes at the same rate.
constexpr double scheduler_step_ms = 10.0;
constexpr int all_readers = ZELKTCP_MAX_READERS;
// Far above the longest nominal pass (650 ms with 64 readers), so a slow schedule shows up as a
// bad figure and not as a failed run.
constexpr milliseconds host_timeout{10000};
// Waited after the hosts of one burst round are closed, before the next round connects to the same
// ports.
constexpr milliseconds burst_settle{300};
// Also the span over which the hosts' first keep-alives are spread, and the extra time the hosts
// go on sending after the measured window.
constexpr milliseconds keep_alive_period{1000};
// Left out of the measured windows: each starts this long after the readers started or the load
// began.
constexpr auto warm_up = std::chrono::seconds(2);
// The embedding-side setting measured beside the default: one malloc arena for all threads.
constexpr const char *arena_cap_setting = "MALLOC_ARENA_MAX=1";
// run_readers compares the console path with this before it deletes files, so the device itself is
// not removed.
constexpr const char *null_device = "/dev/null";
constexpr const char *baseline_from = "at the start of main, before the library was called or loaded";

// Goals.
constexpr double pass_ratio_goal_all = 1.001;
// Looser than the goal for all readers because the pass is shorter: with one reader 1.01 allows
// 20.2 ms for 20 ms, while 1.001 with 64 readers allows 650.65 ms for 650 ms.
constexpr double pass_ratio_goal_few = 1.01;
// Added to one nominal pass to give the p99 latency goal, for example 651 ms with 64 readers.
constexpr double latency_margin_ms = 1.0;
// In nominal passes, counted from the moment all hosts are released to the last HELO received.
constexpr double greeting_goal_passes = 2.0;
// Percent of one core, not of the whole machine.
constexpr double idle_cpu_goal_percent = 0.5;
// The sizes read from the usage samples are in KiB, so the goals are too: 8192 here and 262144 for
// the virtual size. Both are compared with a strict less-than.
constexpr long rss_goal_kib = 8 * 1024;
constexpr long vm_goal_kib = 256 * 1024;

// What the command line can change. The defaults give the full run; --quick replaces the durations
// and the sample counts together.
struct settings {
    std::string console_dir; // keeps the readers' console files there; empty: a temporary folder
    // One NAME=VALUE for the readers' process. The arena-capped run puts its own setting in its
    // place, and the simulator runs do not use it.
    std::string readers_environment;
    // The bare ticker runs for the same length right after the idle window, so the idle
    // measurement takes twice this time plus the warm-up.
    int idle_seconds = 20;
    int keep_alive_seconds = 20;
    int console_seconds = 10;
    int pump_ms = 2000;
    int burst_rounds = 5;
    // A total shared among the hosts and rounded up to whole rounds: 200 with 64 readers is 4
    // rounds each, thus 256 spacings.
    int spacing_samples = 200;       // per reader count
    int latency_samples = 300;       // per reader count
    // Shared among the hosts that measure, which leaves out those sending LED commands.
    int http_spacing_samples = 1200; // in each of the HTTP API runs
    bool embedders_only = false;     // only the dlopen and simulator runs
    bool http_only = false;          // only the runs of zelktcp-sim with and without its HTTP API
};

// A pass has one step for each reader and one more: 20 ms for 1 reader, 90 ms for 8, 650 ms for
// 64.
double nominal_pass_ms(int readers) {
    return scheduler_step_ms * (readers + 1);
}

// Signed: negative when `to` is the earlier one, which match_events relies on for an event that
// reached the stream before the reply reached the host.
double ms_between(clock_type::time_point from, clock_type::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double mean(const std::vector<double> &values) {
    double sum = 0;
    for (double v : values)
        sum += v;
    // An empty list gives 0 and not a division by zero.
    return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
}

// The q-quantile (nearest rank) of `values`.
double quantile(std::vector<double> values, double q) {
    // `values` is a copy, so sorting it leaves the caller's samples in the order they were taken.
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    // With 5 values and q = 0.5 the rank is ceil(2.5) = 3, the middle one; q = 1 gives the
    // largest.
    const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
    // Ranks count from 1 and indexes from 0. The clamp keeps q = 0, whose rank would be 0, on the
    // smallest value.
    return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

// Declared apart from its definition to carry the attribute, which makes the compiler check the
// arguments against the pattern as it does for printf.
std::string format(const char *pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *pattern, ...) {
    // Text beyond 255 characters is cut by vsnprintf, so a row or heading made here has to fit in
    // that.
    char text[256];
    va_list arguments;
    va_start(arguments, pattern);
    std::vsnprintf(text, sizeof text, pattern, arguments);
    va_end(arguments);
    return text;
}

// The load average is context for the heading only, so a file that cannot be opened or parsed
// gives "?" and does not stop the benchmark.
std::string load_average() {
    FILE *file = std::fopen("/proc/loadavg", "r");
    if (file == nullptr) return "?";
    double one = 0;
    double five = 0;
    double fifteen = 0;
    const int read = std::fscanf(file, "%lf %lf %lf", &one, &five, &fifteen);
    std::fclose(file);
    return read == 3 ? format("%.2f %.2f %.2f", one, five, fifteen) : "?";
}

// This process's CPU time so far, in ns.
int64_t own_cpu_ns() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // The kernel gives seconds and microseconds apart; they are joined in 64 bits before user and
    // system time are added and scaled to ns.
    const auto us = [](const timeval &t) { return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec; };
    return 1000 * (us(usage.ru_utime) + us(usage.ru_stime));
}

// ---- Table -----------------------------------------------------------------------------------------

struct table_row {
    std::string what;
    std::string value;
    std::string reference;
    std::string goal;
    std::string verdict; // "met", "MISSED" or empty where there is no goal
};

// Filled as the measurements finish and printed once, after all runs have succeeded. Rows are
// added only from the main thread, after the worker threads are joined, so there is no lock.
std::vector<table_row> table;

// `met` has three states: negative for a row without a goal, 0 for missed, anything else for met.
// A comparison can be passed directly since bool converts to 0 or 1.
void add_row(std::string what, std::string value, std::string reference = "", std::string goal = "",
             int met = -1) {
    // The verdict's exact text matters: main looks for "MISSED" to choose the exit code.
    table.push_back({std::move(what), std::move(value), std::move(reference), std::move(goal),
                     met < 0 ? "" : (met != 0 ? "met" : "MISSED")});
}

void print_table(const std::string &heading) {
    // The lengths of the four headings, so that a column is at least as wide as its title. The
    // result column is fixed at 6, which fits both "result" and "MISSED".
    size_t widths[4] = {11, 5, 9, 4};
    for (const auto &row : table) {
        widths[0] = std::max(widths[0], row.what.size());
        widths[1] = std::max(widths[1], row.value.size());
        widths[2] = std::max(widths[2], row.reference.size());
        widths[3] = std::max(widths[3], row.goal.size());
    }
    std::printf("%s\n", heading.c_str());
    // Values are aligned right and the other columns left; the widths are read through the
    // reference capture after the loop above has settled them.
    const auto line = [&](const std::string &a, const std::string &b, const std::string &c,
                          const std::string &d, const std::string &e) {
        std::printf("| %-*s | %*s | %-*s | %-*s | %-6s |\n", static_cast<int>(widths[0]), a.c_str(),
                    static_cast<int>(widths[1]), b.c_str(), static_cast<int>(widths[2]), c.c_str(),
                    static_cast<int>(widths[3]), d.c_str(), e.c_str());
    };
    line("measurement", "value", "reference", "goal", "result");
    // The rule line of a Markdown table: two more dashes than the width for the spaces around a
    // cell. In the value column a colon takes the place of one dash and marks it as right-aligned.
    std::printf("|%s|%s:|%s|%s|--------|\n", std::string(widths[0] + 2, '-').c_str(),
                std::string(widths[1] + 1, '-').c_str(), std::string(widths[2] + 2, '-').c_str(),
                std::string(widths[3] + 2, '-').c_str());
    for (const auto &row : table)
        line(row.what, row.value, row.reference, row.goal, row.verdict);
    std::fflush(stdout);
}

// ---- Hosts -----------------------------------------------------------------------------------------

// An LED command and its reply, as the host saw them; `time_ms` is the display time it asked for.
struct led_sample {
    int time_ms;
    // Taken just before the block is sent and `replied` just after the reply is received, so the
    // reader's handling of the command lies between the two.
    clock_type::time_point sent;
    clock_type::time_point replied;
};

// One simulated host and its results. During a measurement its own thread alone works on it; the
// main thread reads the results after joining that thread.
struct host {
    connection conn;
    int reader = 0;
    uint16_t port = 0;
    // Each host has its own generator, so the threads share no random state.
    std::mt19937 random;
    // When the HELO had been received: the start of the handshake time and the end of the
    // connection burst's time.
    clock_type::time_point helo_at{};
    double handshake_ms = 0;
    std::vector<double> spacings_ms;
    std::vector<double> latencies_ms;
    std::vector<led_sample> leds;
    // Empty while the host is fine. This is how a worker reports failure to for_each_host, which
    // ignores return values.
    std::string error;
};

using host_list = std::vector<std::unique_ptr<host>>;

host_list make_hosts(const readers_process &readers) {
    host_list hosts;
    for (int i = 0; i < readers.count; ++i) {
        auto h = std::make_unique<host>();
        h->reader = i;
        // The readers listen on consecutive ports, so reader i is at base_port + i.
        h->port = static_cast<uint16_t>(readers.base_port + i);
        // The process id makes the sequences differ between runs, and the index makes them differ
        // between the hosts of one run.
        h->random.seed(static_cast<unsigned>(getpid()) * 1000003u + static_cast<unsigned>(i));
        hosts.push_back(std::move(h));
    }
    return hosts;
}

// Runs `work` for every host on a thread of its own and waits for all; false, `error` set, when one failed.
template <typename work_type> bool for_each_host(host_list &hosts, work_type work, std::string &error) {
    // Only `error` in a host counts as failure; whatever `work` returns is dropped. A failed host
    // does not stop the others, so the call lasts as long as the slowest thread. When several
    // fail, the one with the lowest reader index is reported.
    std::vector<std::thread> threads;
    threads.reserve(hosts.size());
    for (auto &h : hosts)
        threads.emplace_back([&work, &h] { work(*h); });
    // All threads are joined before any error is read; this also makes the results the workers
    // wrote visible here.
    for (auto &t : threads)
        t.join();
    for (auto &h : hosts) {
        if (!h->error.empty()) {
            error = "reader " + std::to_string(h->reader) + ": " + h->error;
            return false;
        }
    }
    return true;
}

// Returns false in all cases so that a step can record its error and leave in one statement.
bool fail(host &h, const char *step, status result) {
    h.error = std::string(step) + ": " + status_name(result) + " (" + h.conn.error + ")";
    return false;
}

// A data block holding one TLV with `tag` first; false, with the error set, otherwise.
bool expect_reply(host &h, const block &b, uint16_t tag) {
    // A block that does not parse, an empty list and a different first tag are all treated alike,
    // and the block's bytes go into the error text. Items after the first are not looked at.
    tlv_list items;
    if (!tlv_parse(b.data(), items) || items.count == 0 || items.items[0].tag != tag) {
        h.error = "unexpected block " + hex_text(b.data());
        return false;
    }
    return true;
}

// Uniform over 0 to `upto_ms`. Given a full pass, it breaks the lockstep that would otherwise
// follow from sending right after a reply, which itself arrives on the reader's turn.
void sleep_random(host &h, double upto_ms) {
    std::uniform_real_distribution<double> spread(0.0, upto_ms);
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(spread(h.random)));
}

// Opens the connection and waits for the reader's HELO. The time is taken after the HELO has been
// received, so it is set only when the host was greeted.
bool connect_host(host &h) {
    status result = open_connection(h.conn, "127.0.0.1", h.port, host_timeout);
    if (result != status::ok) return fail(h, "connect", result);
    result = receive_helo(h.conn, host_timeout);
    if (result != status::ok) return fail(h, "HELO", result);
    h.helo_at = clock_type::now();
    return true;
}

// From the HELO to the reply to the first secured request.
bool open_secure_session(host &h) {
    // The connection must be greeted before authentication, and the identity request comes last
    // because its reply is the proof that the session carries secured data.
    if (!connect_host(h)) return false;
    status result = authenticate(h.conn, key_number_operator, default_operator_key, host_timeout);
    if (result != status::ok) return fail(h, "authenticate", result);
    data_payload command;
    command_identity_short(command);
    result = send_data(h.conn, command.view(), host_timeout);
    if (result != status::ok) return fail(h, "first request", result);
    block reply;
    result = receive_block(h.conn, reply, host_timeout);
    if (result != status::ok) return fail(h, "first reply", result);
    // Counted from the HELO, so the time to connect and be greeted is not part of it;
    // measure_burst covers that.
    h.handshake_ms = ms_between(h.helo_at, clock_type::now());
    return expect_reply(h, reply, tag_identity_short);
}

// Two commands in one block: the two replies are queued together and leave in consecutive passes.
bool measure_spacing(host &h, int rounds, double pass_ms) {
    // The payload is built once and sent again in every round; the order of the two commands fixes
    // the order in which the replies are checked below.
    data_payload command;
    command_identity_short(command);
    command_version(command);
    for (int i = 0; i < rounds; ++i) {
        // Starts each round at a different point of the pass.
        sleep_random(h, pass_ms);
        status result = send_data(h.conn, command.view(), host_timeout);
        if (result != status::ok) return fail(h, "spacing request", result);
        block first;
        block second;
        result = receive_block(h.conn, first, host_timeout);
        if (result != status::ok) return fail(h, "first reply", result);
        // The clock is read at once and both replies are checked only after the second has
        // arrived, so that parsing does not fall inside the measured interval.
        const auto first_at = clock_type::now();
        result = receive_block(h.conn, second, host_timeout);
        if (result != status::ok) return fail(h, "second reply", result);
        const auto second_at = clock_type::now();
        if (!expect_reply(h, first, tag_identity_short) || !expect_reply(h, second, tag_version))
            return false;
        h.spacings_ms.push_back(ms_between(first_at, second_at));
    }
    return true;
}

// Requests sent at a random point of the pass, so that the latencies sample the whole schedule.
bool measure_latency(host &h, int rounds, double pass_ms) {
    data_payload command;
    command_identity_short(command);
    for (int i = 0; i < rounds; ++i) {
        sleep_random(h, pass_ms);
        // Read before send_data, so the latency includes the host's own work of securing and
        // sending the block as well as the wait for the reader's turn.
        const auto sent_at = clock_type::now();
        status result = send_data(h.conn, command.view(), host_timeout);
        if (result != status::ok) return fail(h, "latency request", result);
        block reply;
        result = receive_block(h.conn, reply, host_timeout);
        if (result != status::ok) return fail(h, "latency reply", result);
        h.latencies_ms.push_back(ms_between(sent_at, clock_type::now()));
        if (!expect_reply(h, reply, tag_identity_short)) return false;
    }
    return true;
}

// Keep-alives once a second, the hosts spread over the second, until `end`.
bool keep_alive_until(host &h, int hosts, clock_type::time_point start, clock_type::time_point end) {
    // Reader k of n starts k/n of a period late, in whole milliseconds: with 64 hosts reader 1
    // starts at 15 ms and reader 16 at 250 ms. Without the offset all keep-alives would arrive
    // together.
    auto next =
        start + std::chrono::duration_cast<clock_type::duration>(keep_alive_period * h.reader / hosts);
    // Tests the planned time and not the clock, so no keep-alive is planned at or after `end`,
    // though the last echo may still arrive later.
    while (next < end) {
        std::this_thread::sleep_until(next);
        // Advanced from the plan and not from the present time, so a slow echo does not lower the
        // rate: a late host sends its next keep-alive at once and is back on schedule.
        next += keep_alive_period;
        status result = send_keep_alive(h.conn, host_timeout);
        if (result != status::ok) return fail(h, "keep-alive", result);
        block echo;
        result = receive_block(h.conn, echo, host_timeout);
        if (result != status::ok) return fail(h, "keep-alive echo", result);
        if (!is_keep_alive(echo)) {
            h.error = "no echo: " + hex_text(echo.data());
            return false;
        }
    }
    return true;
}

// Requests back to back until `end`: every pass carries one frame each way for every reader.
bool requests_until(host &h, clock_type::time_point end) {
    data_payload command;
    command_identity_short(command);
    // The end is tested only between exchanges, so the host does not leave with a reply
    // outstanding; the last exchange can run past `end`.
    while (clock_type::now() < end) {
        status result = send_data(h.conn, command.view(), host_timeout);
        if (result != status::ok) return fail(h, "request", result);
        block reply;
        result = receive_block(h.conn, reply, host_timeout);
        if (result != status::ok) return fail(h, "reply", result);
        if (!expect_reply(h, reply, tag_identity_short)) return false;
    }
    return true;
}

// ---- Measurements ----------------------------------------------------------------------------------

// Newlines in `path` from `offset` on; `offset` moves to the end.
long count_new_lines(const std::string &path, long &offset) {
    FILE *file = std::fopen(path.c_str(), "rb");
    // A console file that cannot be opened counts as no lines, and `offset` stays where it was.
    if (file == nullptr) return 0;
    std::fseek(file, offset, SEEK_SET);
    char buffer[65536];
    long lines = 0;
    size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        lines += std::count(buffer, buffer + count, '\n');
        // Advanced by the bytes really read, so the next call continues there even if the file
        // grew meanwhile. A line still being written is counted by the call that finds its
        // newline.
        offset += static_cast<long>(count);
    }
    std::fclose(file);
    return lines;
}

struct session_figures {
    std::vector<double> spacings_ms;
    std::vector<double> latencies_ms;
    std::vector<double> handshakes_ms;
};

// Opens one secure session per reader, then measures the pass period and the reply latency.
bool measure_sessions(const settings &options, readers_process &readers, host_list &hosts,
                      session_figures &figures, std::string &error) {
    // The sessions stay open on success, so the caller can go on using the same hosts and has to
    // close them. The three stages run one after the other because the latency requests would
    // disturb the spacings.
    const int n = readers.count;
    const double pass_ms = nominal_pass_ms(n);
    std::fprintf(stderr, "n=%d: secure sessions\n", n);
    if (!for_each_host(
            hosts, [](host &h) { open_secure_session(h); }, error))
        return false;
    // Rounded up so that the total is at least what was asked for: 200 samples are 200 rounds for
    // 1 host, 25 for 8 and 4 for 64.
    const int spacing_rounds = (options.spacing_samples + n - 1) / n;
    std::fprintf(stderr, "n=%d: pass period, %d rounds per host\n", n, spacing_rounds);
    if (!for_each_host(
            hosts, [&](host &h) { measure_spacing(h, spacing_rounds, pass_ms); }, error)) {
        return false;
    }
    // The same rounding: 300 requests among 64 hosts are 5 rounds each, 320 in all.
    const int latency_rounds = (options.latency_samples + n - 1) / n;
    std::fprintf(stderr, "n=%d: reply latency, %d rounds per host\n", n, latency_rounds);
    if (!for_each_host(
            hosts, [&](host &h) { measure_latency(h, latency_rounds, pass_ms); }, error)) {
        return false;
    }
    // The workers are joined by now, so the per-host results can be merged without a lock.
    for (const auto &h : hosts) {
        figures.handshakes_ms.push_back(h->handshake_ms);
        figures.spacings_ms.insert(figures.spacings_ms.end(), h->spacings_ms.begin(), h->spacings_ms.end());
        figures.latencies_ms.insert(figures.latencies_ms.end(), h->latencies_ms.begin(),
                                    h->latencies_ms.end());
    }
    return true;
}

// Turns the merged figures of one reader count into its rows: pass period and p99 latency have
// goals, the median and the handshake are for information.
void session_rows(int n, const session_figures &figures) {
    const double nominal = nominal_pass_ms(n);
    // The mean is held to the goal and not a quantile: a pass that is a little late and one that
    // catches up cancel out, while a schedule that drifts does not.
    const double period = mean(figures.spacings_ms);
    const double ratio = period / nominal;
    // The strict ratio applies from the full number of readers upward; the runs with 1 and 8
    // readers get the looser one.
    const double goal = n >= all_readers ? pass_ratio_goal_all : pass_ratio_goal_few;
    add_row(format("pass period, n=%d (mean of %zu spacings)", n, figures.spacings_ms.size()),
            format("%.3f ms", period),
            format("nominal %.0f ms: ratio %.5f (p1 %.2f, p99 %.2f ms)", nominal, ratio,
                   quantile(figures.spacings_ms, 0.01), quantile(figures.spacings_ms, 0.99)),
            format("ratio <= %.3f", goal), ratio <= goal);
    // Against the nominal pass, so that a slow schedule cannot widen its own latency goal.
    const double median = quantile(figures.latencies_ms, 0.5);
    // By nearest rank: of 320 samples it is the 317th smallest, so the three slowest requests do
    // not decide the goal.
    const double p99 = quantile(figures.latencies_ms, 0.99);
    add_row(format("reply latency median, n=%d (%zu requests)", n, figures.latencies_ms.size()),
            format("%.3f ms", median), format("%.3f passes", median / nominal));
    add_row(format("reply latency p99, n=%d", n), format("%.3f ms", p99),
            format("%.3f passes; pass + 1 ms = %.3f ms", p99 / nominal, nominal + latency_margin_ms),
            "<= one pass + 1 ms", p99 <= nominal + latency_margin_ms);
    add_row(format("authenticated handshake, n=%d (HELO to first secured reply)", n),
            format("%.2f passes", quantile(figures.handshakes_ms, 0.5) / nominal),
            format("median %.1f ms, max %.1f ms = %.2f passes", quantile(figures.handshakes_ms, 0.5),
                   quantile(figures.handshakes_ms, 1.0), quantile(figures.handshakes_ms, 1.0) / nominal));
}

// Repeats the simultaneous connection of all hosts and judges the slowest greeting of the worst
// round, so a single bad round misses the goal.
bool measure_burst(const settings &options, readers_process &readers, std::string &error) {
    const double pass_ms = nominal_pass_ms(readers.count);
    std::vector<double> worst_ms;
    for (int round = 0; round < options.burst_rounds; ++round) {
        std::fprintf(stderr, "n=%d: %d hosts connecting at once, round %d\n", readers.count, readers.count,
                     round + 1);
        // New hosts for every round, so no connection or HELO time is carried over.
        host_list hosts = make_hosts(readers);
        // Holds all host threads until the single count is taken, so that starting the threads is
        // not part of the measured time.
        std::latch go(1);
        clock_type::time_point released{};
        // for_each_host blocks this thread until the hosts are done, so the latch has to be opened
        // from another one.
        std::thread release([&] {
            // Gives the host threads time to start and reach the latch before it opens.
            std::this_thread::sleep_for(milliseconds(100));
            // Written before the latch opens, so it is not later than any host's start; it is read
            // here only after the join.
            released = clock_type::now();
            go.count_down();
        });
        const bool done = for_each_host(
            hosts,
            [&go](host &h) {
                go.wait();
                connect_host(h);
            },
            error);
        // Joined before the early return as well, because destroying a thread that is still
        // joinable ends the program.
        release.join();
        if (!done) return false;
        double worst = 0;
        // A round counts as greeted when its last host has its HELO, hence the maximum over the
        // hosts.
        for (const auto &h : hosts)
            worst = std::max(worst, ms_between(released, h->helo_at));
        worst_ms.push_back(worst);
        for (auto &h : hosts)
            close_connection(h->conn);
        std::this_thread::sleep_for(burst_settle);
    }
    // The quantile at 1 is the maximum over the rounds.
    const double worst = quantile(worst_ms, 1.0);
    std::string rounds;
    for (double w : worst_ms)
        rounds += (rounds.empty() ? "" : ", ") + format("%.2f", w / pass_ms);
    add_row(format("%d hosts connecting at once, all greeted (worst of %d rounds)", readers.count,
                   options.burst_rounds),
            format("%.2f passes", worst / pass_ms),
            format("%.1f ms; rounds: %s passes", worst, rounds.c_str()),
            format("<= %.0f passes", greeting_goal_passes), worst / pass_ms <= greeting_goal_passes);
    return true;
}

// Reports one usage sample as two rows, resident and virtual size. The reserved regions explain
// how much of the virtual size is address space set aside in large pieces.
void memory_rows(const char *situation, const usage_sample &sample, bool with_goal) {
    // Without a goal the last argument is -1, which leaves the verdict empty; otherwise the
    // comparison becomes 0 or 1.
    add_row(format("readers' RSS, %s", situation), format("%.2f MiB", sample.rss_kib / 1024.0),
            format("peak (VmHWM) %.2f MiB, %ld threads", sample.hwm_kib / 1024.0, sample.threads),
            with_goal ? "< 8 MiB" : "", with_goal ? sample.rss_kib < rss_goal_kib : -1);
    add_row(format("readers' virtual size, %s", situation), format("%.1f MiB", sample.vm_kib / 1024.0),
            format("of it %ld reserved regions of 1 MiB+ = %.1f MiB", sample.reserved_regions,
                   sample.reserved_kib / 1024.0),
            with_goal ? "< 256 MiB" : "", with_goal ? sample.vm_kib < vm_goal_kib : -1);
}

// CPU of a bare 10 ms ticker (sleeps to absolute deadlines, does nothing else) on this machine, measured
// on a thread of this process over `length`: the floor under any 10 ms schedule.
double bare_ticker_percent(std::chrono::seconds length) {
    double percent = 0;
    std::thread ticker([&] {
        // The first deadline is counted from here, and later ones from the deadline before, so the
        // time spent awake does not add up to a drift.
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        timespec cpu_from{};
        // This clock counts the calling thread alone, so both readings have to be made inside the
        // ticker.
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_from);
        // A window of 20 s makes 2000 ticks.
        const long ticks = static_cast<long>(length.count() * 1000 / scheduler_step_ms);
        for (long i = 0; i < ticks; ++i) {
            next.tv_nsec += static_cast<long>(scheduler_step_ms * 1e6);
            // A timespec must keep its nanoseconds below one second, or clock_nanosleep refuses
            // it. One carry is enough as a step adds only 10 ms.
            if (next.tv_nsec >= 1000000000) {
                next.tv_nsec -= 1000000000;
                ++next.tv_sec;
            }
            // A signal can end the sleep early. The deadline is absolute, so the same call is
            // simply repeated and no remaining time has to be worked out.
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {}
        }
        timespec cpu_to{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_to);
        const double cpu_ns = (cpu_to.tv_sec - cpu_from.tv_sec) * 1e9 + (cpu_to.tv_nsec - cpu_from.tv_nsec);
        // Divided by the nominal length, giving percent of one core: 20 ms of CPU time over 20 s
        // is 0.1 %.
        percent = 100.0 * cpu_ns / (static_cast<double>(length.count()) * 1e9);
    });
    // `percent` is written by the ticker thread, so it may be read only after the join.
    ticker.join();
    return percent;
}

// Takes two usage samples `length` apart and this process's CPU time between them. The outputs are
// complete only when it returns true. It blocks for the whole window, so callers that need load
// meanwhile run it on a second thread.
bool sample_window(readers_process &readers, std::chrono::seconds length, usage_sample &from,
                   usage_sample &to, int64_t &own_cpu) {
    if (!readers_usage(readers, from)) return false;
    // Covers the whole process: when the hosts are at work in other threads, their CPU time is
    // included.
    const int64_t own_from = own_cpu_ns();
    std::this_thread::sleep_for(length);
    if (!readers_usage(readers, to)) return false;
    own_cpu = own_cpu_ns() - own_from;
    return true;
}

// Keep-alives from every host once a second; the usage of the readers (and this process's CPU) over
// `keep_alive_seconds` after a warm-up.
bool keep_alive_window(const settings &options, readers_process &readers, host_list &hosts,
                       usage_sample &from, usage_sample &to, int64_t &own_cpu, std::string &error) {
    const int n = readers.count;
    std::fprintf(stderr, "n=%d: keep-alives once a second, %d s\n", n, options.keep_alive_seconds);
    const auto start = clock_type::now();
    // With the default settings 2 + 20 + 1 = 23 s. The extra period keeps the hosts sending until
    // the window has closed, so that its end is not quieter than the rest.
    const auto end = start + warm_up + std::chrono::seconds(options.keep_alive_seconds) + keep_alive_period;
    bool sampled = false;
    // The hosts occupy this thread through for_each_host, so the window is sampled beside them.
    // The sampler writes `from`, `to`, `own_cpu` and `sampled`, none of which may be read before
    // the join.
    std::thread sampler([&] {
        std::this_thread::sleep_until(start + warm_up);
        sampled = sample_window(readers, std::chrono::seconds(options.keep_alive_seconds), from, to, own_cpu);
    });
    const bool kept = for_each_host(
        hosts, [&](host &h) { keep_alive_until(h, n, start, end); }, error);
    // Comes before both returns: the sampler refers to local variables of this call.
    sampler.join();
    // A host's failure already has its text in `error` and takes precedence over a missing usage
    // report.
    if (!kept) return false;
    if (!sampled) error = "no usage report";
    return sampled;
}

// Virtual size once 64 secure hosts are in session, against `baseline_kib`, with its goal; a row for the
// embedders whose growth is measured.
void growth_row(const char *situation, const usage_sample &sample, long baseline_kib, const char *from) {
    // An unknown baseline of -1 still gives a row, but the test for a positive baseline below
    // makes its verdict a miss, since growth from an unknown size proves nothing.
    const long growth = sample.vm_kib - baseline_kib;
    add_row(format("readers' virtual size growth, %s", situation), format("%.1f MiB", growth / 1024.0),
            format("from %.1f MiB %s", baseline_kib / 1024.0, from), "< 256 MiB",
            baseline_kib > 0 && growth < vm_goal_kib);
}

// The virtual size a readers' program had at the start of its main, before it called (or loaded) the
// library; -1 when it does not say.
long readers_baseline(readers_process &readers) {
    std::string answer;
    long kib = -1;
    // A command that fails and an answer in another form both lead to -1, which growth_row does
    // not accept as a baseline.
    if (!readers_command(readers, "baseline", answer) ||
        std::sscanf(answer.c_str(), "baseline %ld", &kib) != 1)
        return -1;
    return kib;
}

// All rows of the 64-reader process: idle, connection burst, sessions, keep-alive, console.
bool measure_all_readers(const settings &options, readers_process &readers, std::string &error) {
    const int n = readers.count;
    std::fprintf(stderr, "n=%d: idle, no host, %d s\n", n, options.idle_seconds);
    // The idle figures have to come first: once hosts have connected, the memory and CPU time
    // would include what their sessions left behind.
    std::this_thread::sleep_for(warm_up);
    // These three are used again by each window below, so the rows of one window have to be added
    // before the next one starts.
    usage_sample from;
    usage_sample to;
    int64_t own_cpu = 0;
    if (!sample_window(readers, std::chrono::seconds(options.idle_seconds), from, to, own_cpu)) {
        error = "no usage report";
        return false;
    }
    const double idle_cpu = cpu_percent(from, to);
    // Run after the idle window and not during it, so that the ticker does not compete with the
    // readers it is compared with.
    const double ticker_cpu = bare_ticker_percent(std::chrono::seconds(options.idle_seconds));
    add_row(format("readers' CPU, %d readers idle, no host (%d s)", n, options.idle_seconds),
            format("%.3f %%", idle_cpu),
            format("%% of one core; a bare 10 ms ticker here, just after: %.3f %%", ticker_cpu), "< 0.5 %",
            idle_cpu < idle_cpu_goal_percent);
    // The sample at the end of the idle window, before the first host connects.
    memory_rows("64 readers, no host", to, false);

    if (!measure_burst(options, readers, error)) return false;

    // The burst has closed its own connections, so the sessions start with new hosts. These stay
    // connected through the keep-alive and console windows below.
    host_list hosts = make_hosts(readers);
    session_figures figures;
    if (!measure_sessions(options, readers, hosts, figures, error)) return false;
    session_rows(n, figures);

    // Overwrites `from`, `to` and `own_cpu` with the new window; the idle rows are already in the
    // table.
    if (!keep_alive_window(options, readers, hosts, from, to, own_cpu, error)) return false;
    const double keep_alive_cpu = cpu_percent(from, to);
    // The hosts' share is worked out from the wall time between the samples and not from the
    // requested seconds, so a late sample does not distort it.
    add_row(format("readers' CPU, %d secure hosts sending a keep-alive every second (%d s)", n,
                   options.keep_alive_seconds),
            format("%.3f %%", keep_alive_cpu),
            format("%% of one core; the hosts' own process: %.3f %%",
                   100.0 * static_cast<double>(own_cpu) / static_cast<double>(to.wall_ns - from.wall_ns)),
            "< 0.5 %", keep_alive_cpu < idle_cpu_goal_percent);
    memory_rows("64 readers + 64 connected secure hosts", to, true);
    growth_row("64 readers + 64 connected secure hosts", to, readers_baseline(readers), baseline_from);
    add_row("benchmark's own process (64 hosts), RSS", format("%.2f MiB", status_field("VmRSS") / 1024.0),
            format("virtual size %.1f MiB", status_field("VmSize") / 1024.0));

    std::fprintf(stderr, "n=%d: requests back to back, console to a file, %d s + pump %d ms\n", n,
                 options.console_seconds, options.pump_ms);
    bool sampled = false;
    const auto load_start = clock_type::now();
    // With the default settings 2 + 10 + 2 + 1 = 15 s: warm-up, counted window, pump, and a second
    // to spare so that the requests are meant to outlast the pump.
    const auto load_end = load_start + warm_up + std::chrono::seconds(options.console_seconds) +
                          milliseconds(options.pump_ms) + std::chrono::seconds(1);
    long offset = 0;
    long lines = 0;
    std::string pump_answer;
    bool pumped = false;
    // Runs beside the request load, in a fixed order: skip the old lines, sample the window, count
    // its lines, then pump. Its results are read after the join.
    std::thread console_sampler([&] {
        std::this_thread::sleep_until(load_start + warm_up);
        // Called only to move `offset` past the lines written so far, so its result is dropped.
        count_new_lines(readers.console_path, offset);
        sampled = sample_window(readers, std::chrono::seconds(options.console_seconds), from, to, own_cpu);
        // Counted before the pump starts, because the pump's own lines would otherwise be taken
        // for those of the sessions.
        lines = count_new_lines(readers.console_path, offset);
        pumped = readers_command(readers, format("pump %d", options.pump_ms), pump_answer,
                                 options.pump_ms + 10000);
    });
    const bool loaded = for_each_host(
        hosts, [&](host &h) { requests_until(h, load_end); }, error);
    console_sampler.join();
    // Checked before the sampler's results, so that a host's own error text is not replaced by the
    // general one below.
    if (!loaded) return false;
    long pump_lines = 0;
    long long pump_wall_ns = 0;
    long long pump_cpu_ns = 0;
    // All three numbers of the answer are needed: the rates below divide by its wall time and
    // report its CPU time per line.
    if (!sampled || !pumped ||
        std::sscanf(pump_answer.c_str(), "pump %ld %lld %lld", &pump_lines, &pump_wall_ns, &pump_cpu_ns) !=
            3) {
        error = "no usage or pump report";
        return false;
    }
    // The real distance between the two samples, which is a little longer than the requested
    // seconds.
    const double window_s = static_cast<double>(to.wall_ns - from.wall_ns) / 1e9;
    // The cost per line is the window's CPU time over its lines: 5 % of a core for 10 s is 0.5 s,
    // and for 1000 lines that is 500 us each. Counting at least one line avoids dividing by zero.
    add_row(
        format("console lines written by %d secure sessions, requests back to back", n),
        format("%.0f lines/s", lines / window_s),
        format("readers' CPU %.2f %% of one core: %.1f us per line, all work included", cpu_percent(from, to),
               cpu_percent(from, to) / 100.0 * window_s * 1e6 / static_cast<double>(std::max(lines, 1L))));
    // Here the readers' process did the timing itself, so the rate comes from the wall and CPU
    // times in its answer and not from the usage samples.
    add_row(format("console lines one more writer sustains while %d secure sessions run", n),
            format("%.0f lines/s", pump_lines / (pump_wall_ns / 1e9)),
            format("%.2f us CPU per line (runtime and trace lines, to a file)",
                   pump_cpu_ns / 1000.0 / static_cast<double>(std::max(pump_lines, 1L))));
    for (auto &h : hosts)
        close_connection(h->conn);
    return true;
}

// 64 secure hosts, then their keep-alives: the CPU and memory rows of one embedding of the readers.
// `baseline_kib` and `from`, when given, add the growth of the virtual size since then.
bool measure_keep_alive_run(const settings &options, readers_process &readers, const std::string &situation,
                            long baseline_kib, const char *from, std::string &error) {
    // Opens its own sessions and closes them after a successful run, so it can be used on any
    // freshly started readers. It measures neither spacing nor latency.
    host_list hosts = make_hosts(readers);
    std::fprintf(stderr, "n=%d: secure sessions, %s\n", readers.count, situation.c_str());
    if (!for_each_host(
            hosts, [](host &h) { open_secure_session(h); }, error))
        return false;
    usage_sample from_sample;
    usage_sample to;
    int64_t own_cpu = 0;
    if (!keep_alive_window(options, readers, hosts, from_sample, to, own_cpu, error)) return false;
    add_row(format("readers' CPU, %d secure hosts sending a keep-alive every second, %s", readers.count,
                   situation.c_str()),
            format("%.3f %%", cpu_percent(from_sample, to)), "% of one core", "< 0.5 %",
            cpu_percent(from_sample, to) < idle_cpu_goal_percent);
    const std::string with_hosts = format("64 readers + 64 connected secure hosts, %s", situation.c_str());
    memory_rows(with_hosts.c_str(), to, true);
    // `from` decides whether there is a growth row at all. Callers without a baseline pass -1 and
    // a null pointer, and then the row is left out, not reported as missed.
    if (from != nullptr) growth_row(with_hosts.c_str(), to, baseline_kib, from);
    for (auto &h : hosts)
        close_connection(h->conn);
    return true;
}

// The library loaded with dlopen, or the simulator: their memory with 64 readers before any host, and the
// keep-alive run. The simulator cannot say what it had before the library; its growth counts from its
// readers serving without a host.
bool measure_embedder(const settings &options, readers_process &readers, const char *embedder,
                      bool questioned, std::string &error) {
    // The sample without a host must be taken before measure_keep_alive_run opens the sessions,
    // since for the simulator it is also the baseline of the growth.
    std::this_thread::sleep_for(warm_up);
    usage_sample idle;
    if (!readers_usage(readers, idle)) {
        error = "no usage report";
        return false;
    }
    memory_rows(format("64 readers, no host, %s", embedder).c_str(), idle, false);
    // `questioned` tells whether the program answers the baseline command. If not, the idle size
    // stands in, and the text in `from` says so in the row.
    const long baseline = questioned ? readers_baseline(readers) : idle.vm_kib;
    const char *from = questioned ? baseline_from : "with its readers serving, no host";
    return measure_keep_alive_run(options, readers, embedder, baseline, from, error);
}

// For a few readers only the timing is measured; CPU and memory are judged on the full number.
bool measure_few_readers(const settings &options, readers_process &readers, std::string &error) {
    host_list hosts = make_hosts(readers);
    session_figures figures;
    if (!measure_sessions(options, readers, hosts, figures, error)) return false;
    session_rows(readers.count, figures);
    for (auto &h : hosts)
        close_connection(h->conn);
    return true;
}

std::string program_beside_this(const char *name) {
    char path[4096];
    // readlink does not end the text with a zero, so one byte is kept free for the one written
    // below.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    // When the path cannot be read, the bare name is returned.
    if (length <= 0) return name;
    path[length] = '\0';
    std::string text(path);
    // Keeps the directory with its final slash and puts `name` in place of this program's own.
    return text.substr(0, text.rfind('/') + 1) + name;
}

// Selects how the readers are started, where their console goes and which measurements are made on
// them.
enum class run_kind { few_readers, all_readers, arena_capped, null_console, dlopen, simulator };

// A suffix for the file names. Several runs use the same number of readers, and without it they
// would write over each other's console files when these are kept. The plain runs need none
// because their counts differ.
const char *run_label(run_kind kind) {
    switch (kind) {
    case run_kind::arena_capped: return "-arena-capped";
    case run_kind::null_console: return "-null-console";
    case run_kind::dlopen: return "-dlopen";
    case run_kind::simulator: return "-sim";
    default: return "";
    }
}

// One run from start to stop: start the readers, make the measurements of this kind, stop the
// readers, delete the files. False with `error` set ends the whole benchmark.
bool run_readers(const settings &options, const std::string &folder, int count, run_kind kind,
                 std::string &error) {
    readers_process readers;
    // For example console-64-dlopen in the folder; the endings .txt and .toml are added for the
    // console output and the simulator's configuration.
    const std::string name = folder + "/console-" + std::to_string(count) + run_label(kind);
    // The run that shows what writing the console lines to a file costs, against writing them to nothing.
    const std::string console = kind == run_kind::null_console ? null_device : name + ".txt";
    // The arena-capped run uses its own setting alone, even when --readers-env gave another.
    const std::string environment =
        kind == run_kind::arena_capped ? std::string(arena_cap_setting) : options.readers_environment;
    bool started = false;
    if (kind == run_kind::simulator) {
#ifdef ZELKTCP_SIM_PATH
        started = sim_start(readers, ZELKTCP_SIM_PATH, count, name + ".toml", console, error);
#else
        std::fprintf(stderr, "n=%d: no simulator built, its run left out\n", count);
        // A missing simulator counts as success without rows, so the rest of the benchmark still
        // gives its table.
        return true;
#endif
    } else {
        const char *program =
            kind == run_kind::dlopen ? "zelktcp-bench-e2e-dlopen-readers" : "zelktcp-bench-e2e-readers";
        started = readers_start(readers, program_beside_this(program), count, console, environment, error);
    }
    if (!started) return false;
    std::fprintf(stderr, "n=%d: readers on ports %u-%u, console in %s\n", count, readers.base_port,
                 readers.base_port + count - 1, console.c_str());
    bool done = false;
    // The two runs with a negative baseline and a null pointer repeat only the keep-alive
    // measurement, to compare with the one in the full run.
    switch (kind) {
    case run_kind::few_readers: done = measure_few_readers(options, readers, error); break;
    case run_kind::all_readers: done = measure_all_readers(options, readers, error); break;
    case run_kind::arena_capped:
        done = measure_keep_alive_run(options, readers, arena_cap_setting, -1, nullptr, error);
        break;
    case run_kind::null_console:
        done = measure_keep_alive_run(options, readers, "console on /dev/null", -1, nullptr, error);
        break;
    case run_kind::dlopen:
        done = measure_embedder(options, readers, "library loaded with dlopen", true, error);
        break;
    case run_kind::simulator: done = measure_embedder(options, readers, "zelktcp-sim", false, error); break;
    }
    // Reached after a failed measurement too, so no readers' process is left running.
    readers_stop(readers);
    // With --console-dir the files are what the user asked for. Otherwise they must go, because
    // main removes the temporary folder with rmdir, which works only on an empty one.
    if (options.console_dir.empty() && console != null_device) {
        std::remove(console.c_str());
        if (kind == run_kind::simulator) std::remove((name + ".toml").c_str());
    }
    return done;
}

// ---- The HTTP API ----------------------------------------------------------------------------------
#ifdef ZELKTCP_SIM_PATH

// Readers whose hosts send an LED command every pass instead of measuring it: 7 of 64, about 10.8 led
// events a second.
constexpr int event_hosts = 7;
// How long before the reader's next turn a host sends its LED command.
constexpr double led_lead_ms = 5.0;
// The display time of the k-th LED command, led_seconds_first + k % led_seconds_span seconds, names the
// command in its led event (with the reader) for more than half a minute.
constexpr int led_seconds_first = 2;
// Commands leave about one pass apart, so with 64 readers the 50 different times last about 32 s
// before one comes again.
constexpr int led_seconds_span = 50;
constexpr uint8_t led_first_state = 1;
constexpr uint8_t led_second_state = 2;
constexpr double event_latency_goal_ms = 50.0;

// Spreads the event hosts over the readers. With 64 readers the spacing is 64 / 7 = 9, giving
// readers 0, 9, 18 and so on to 54; 63 is also a multiple of 9 but is refused as the eighth. With
// fewer than 7 readers the spacing is 0 and there are none.
bool is_event_host(int reader, int readers) {
    const int spacing = readers / event_hosts;
    return spacing > 0 && reader % spacing == 0 && reader / spacing < event_hosts;
}

// The time from the library's callback to the stream's reader, bounded from both sides by what the host
// sees. The LED command and an identity request travel in one block: the reader executes both in its turn,
// calling on_led, which publishes the led event, for the first, and queuing the reply of the second,
// which leaves in that same step. So the callback came after the block was sent and before the reply
// arrived: the led event's arrival at the stream less the reply's arrival is a lower bound, less the
// block's sending an upper one. The block is sent led_lead_ms before the reader's next turn, which the
// last reply foretells (a reader's turns come one pass apart), so the bounds are a few ms apart; a block
// that misses the turn waits a whole pass and gives the lower bound only.
bool send_led_commands(host &h, double pass_ms, const std::atomic<bool> &done) {
    // A plain request first: the arrival of its reply tells when the reader had its turn, which
    // the first LED command needs to aim at the next.
    data_payload probe;
    command_identity_short(probe);
    status result = send_data(h.conn, probe.view(), host_timeout);
    if (result != status::ok) return fail(h, "turn request", result);
    block reply;
    result = receive_block(h.conn, reply, host_timeout);
    if (result != status::ok) return fail(h, "turn reply", result);
    if (!expect_reply(h, reply, tag_identity_short)) return false;
    auto turn = clock_type::now();
    // Counted from the last turn: with 64 readers 650 - 5 = 645 ms.
    const auto ahead = std::chrono::duration_cast<clock_type::duration>(
        std::chrono::duration<double, std::milli>(pass_ms - led_lead_ms));
    // The flag is looked at once per command, so the host finishes the exchange it has begun and
    // can outlast the flag by about a pass.
    for (int k = 0; !done.load(); ++k) {
        std::this_thread::sleep_until(turn + ahead);
        // Commands 0 to 49 ask for 2 to 51 seconds, and command 50 starts at 2 again.
        const auto seconds = static_cast<uint16_t>(led_seconds_first + k % led_seconds_span);
        data_payload command;
        command_led_timed(command, led_first_state, led_second_state, seconds);
        // Added after the LED command, so the reader reaches it second. Its reply is the single
        // block awaited below.
        command_identity_short(command);
        // Read before sending: a later time could fall after the callback, and then the upper
        // bound would no longer hold.
        const auto sent = clock_type::now();
        result = send_data(h.conn, command.view(), host_timeout);
        if (result != status::ok) return fail(h, "LED command", result);
        result = receive_block(h.conn, reply, host_timeout);
        if (result != status::ok) return fail(h, "LED command's reply", result);
        // The turn is taken anew from each reply, so errors in the nominal pass do not add up over
        // the commands.
        turn = clock_type::now();
        if (!expect_reply(h, reply, tag_identity_short)) return false;
        // The command was given in seconds; the led events are compared in milliseconds.
        h.leds.push_back({seconds * 1000, sent, turn});
    }
    return true;
}

// The results of one simulator run. The counts of unmatched and late commands, both lists of
// bounds and the stream's reading are filled only in the run with the HTTP API.
struct http_run_figures {
    std::vector<double> spacings_ms;
    double cpu_percent = 0;
    double window_s = 0;
    long commands = 0;
    long missed_turns = 0; // commands that waited a pass: no upper bound
    long unmatched = 0;    // commands whose led event the stream did not bring
    std::vector<double> lower_ms;
    std::vector<double> upper_ms;
    // What the stream brought, including the led arrivals that match_events searches.
    stream_reading reading;
};

// Pairs each LED command with the first led event of its reader and display time that reached the stream
// after the command was sent.
void match_events(const host_list &hosts, double pass_ms, http_run_figures &figures) {
    const auto &arrivals = figures.reading.leds;
    for (const auto &h : hosts) {
        // Starts over for each host, because the events of all readers are mixed in one list.
        // Within a host it only moves forward, so one event cannot be paired with two commands.
        auto next = arrivals.begin();
        for (const auto &command : h->leds) {
            // A command that caught its turn is answered after roughly 5 ms, one that missed it
            // after about a pass more. Half a pass, 325 ms with 64 readers, separates the two
            // clearly.
            const bool on_turn = ms_between(command.sent, command.replied) < pass_ms / 2;
            if (!on_turn) ++figures.missed_turns;
            const auto found = std::find_if(next, arrivals.end(), [&](const led_arrival &arrival) {
                return arrival.reader == h->reader && arrival.time_ms == command.time_ms &&
                       arrival.at > command.sent;
            });
            if (found == arrivals.end()) {
                // `next` is left alone here, so one lost event does not keep the later commands
                // from finding theirs.
                ++figures.unmatched;
                continue;
            }
            next = found + 1;
            // Can be negative, when the event reached the stream before the reply reached the
            // host.
            figures.lower_ms.push_back(ms_between(command.replied, found->at));
            // After a missed turn the time since sending is mostly waiting for the reader, so it
            // would say nothing about the event's own delay.
            if (on_turn) figures.upper_ms.push_back(ms_between(command.sent, found->at));
        }
    }
}

// 64 secure sessions; while most hosts measure the pass period as measure_spacing does, the event hosts
// send their LED commands, and with `with_http` an event stream is open from before the sessions on.
bool measure_http_run(const settings &options, readers_process &readers, bool with_http,
                      http_run_figures &figures, std::string &error) {
    const int n = readers.count;
    const double pass_ms = nominal_pass_ms(n);
    // Without a port there is nothing to connect to, so this is reported before any session is
    // opened.
    if (with_http && readers.http_port == 0) {
        error = "the simulator named no HTTP port";
        return false;
    }
    std::this_thread::sleep_for(warm_up);
    event_stream stream;
    // Opened before the hosts connect, so the stream is already there when the first LED command
    // is sent.
    if (with_http && !stream_open(stream, readers.http_port, error)) return false;
    host_list hosts = make_hosts(readers);
    std::fprintf(stderr, "n=%d: zelktcp-sim%s: secure sessions\n", n,
                 with_http ? " --http, stream open" : "");
    bool done = for_each_host(
        hosts, [](host &h) { open_secure_session(h); }, error);
    if (done) {
        const int measuring_hosts = n - event_hosts;
        // With 64 readers 57 hosts measure: 1200 samples are 22 rounds each, 1254 in all.
        const int rounds = (options.http_spacing_samples + measuring_hosts - 1) / measuring_hosts;
        std::fprintf(stderr, "n=%d: pass period, %d rounds per host, LED commands from %d hosts\n", n, rounds,
                     event_hosts);
        // Counts down the measuring hosts; the last to finish sets `measured`, which ends the
        // event hosts' loops. This keeps the LED load going for as long as any spacing is being
        // measured.
        std::atomic<int> measuring{measuring_hosts};
        std::atomic<bool> measured{false};
        const auto work = [&](host &h) {
            if (is_event_host(h.reader, n)) {
                send_led_commands(h, pass_ms, measured);
                return;
            }
            // Its result is ignored on purpose: a host that failed must still be counted off, or
            // the event hosts would not stop and the join would wait for ever. The failure itself
            // is in the host's error.
            measure_spacing(h, rounds, pass_ms);
            if (--measuring == 0) measured = true;
        };
        usage_sample from;
        usage_sample to;
        const auto start = clock_type::now();
        // The order of the three parts matters: the usage samples must enclose the hosts' work,
        // and evaluation stops at the first that fails.
        done =
            readers_usage(readers, from) && for_each_host(hosts, work, error) && readers_usage(readers, to);
        if (done) {
            figures.window_s = ms_between(start, clock_type::now()) / 1000.0;
            figures.cpu_percent = cpu_percent(from, to);
        } else if (error.empty()) {
            error = "no usage report";
        }
    }
    // Done after a failure as well, so the stream is closed on every path once it is open. The
    // reading must be there before the events are matched.
    if (with_http) figures.reading = stream_close(stream);
    for (auto &h : hosts) {
        figures.spacings_ms.insert(figures.spacings_ms.end(), h->spacings_ms.begin(), h->spacings_ms.end());
        // Every LED command that was answered is counted, whether or not an event is found for it
        // later.
        figures.commands += static_cast<long>(h->leds.size());
        close_connection(h->conn);
    }
    if (done && with_http) match_events(hosts, pass_ms, figures);
    return done;
}

bool http_api_run(const settings &options, const std::string &folder, bool with_http,
                  http_run_figures &figures, std::string &error) {
    readers_process readers;
    const std::string name = folder + "/console-64-sim" + (with_http ? "-http" : "-led");
    // Port 0 lets the system choose a free one, and readers.http_port then tells which.
    const std::vector<std::string> http_option = {"--http", "127.0.0.1:0"};
    // The two runs differ only in this option and in the file names, so the difference in their
    // figures can be put down to the API and its stream.
    if (!sim_start(readers, ZELKTCP_SIM_PATH, all_readers, name + ".toml", name + ".txt", error,
                   with_http ? http_option : std::vector<std::string>{}))
        return false;
    const bool done = measure_http_run(options, readers, with_http, figures, error);
    readers_stop(readers);
    if (options.console_dir.empty()) {
        std::remove((name + ".txt").c_str());
        std::remove((name + ".toml").c_str());
    }
    return done;
}

// `plain` is the run without the HTTP API and `served` the one with it; both carry the same LED
// load, so their periods can be compared directly.
void http_rows(int n, const http_run_figures &plain, const http_run_figures &served) {
    const double nominal = nominal_pass_ms(n);
    const auto period_row = [&](const std::string &situation, const http_run_figures &figures) {
        const double period = mean(figures.spacings_ms);
        add_row(format("pass period, n=%d, %s (mean of %zu spacings)", n, situation.c_str(),
                       figures.spacings_ms.size()),
                format("%.3f ms", period),
                format("nominal %.0f ms: ratio %.5f (p1 %.2f, p99 %.2f ms)", nominal, period / nominal,
                       quantile(figures.spacings_ms, 0.01), quantile(figures.spacings_ms, 0.99)),
                format("ratio <= %.3f", pass_ratio_goal_all), period / nominal <= pass_ratio_goal_all);
    };
    // Commands a second over the pass window: 7 hosts with one command every 650 ms make about
    // 10.8.
    const auto led_rate = [](const http_run_figures &figures) {
        return static_cast<double>(figures.commands) / figures.window_s;
    };
    period_row(format("zelktcp-sim, no HTTP API, %.1f LED commands/s", led_rate(plain)), plain);
    period_row(format("zelktcp-sim --http, stream open (frames=1), %.1f led events/s", led_rate(served)),
               served);
    const double plain_period = mean(plain.spacings_ms);
    const double served_period = mean(served.spacings_ms);
    // A ratio of 1 means that the API costs no time; a positive difference in ms means longer
    // passes with it. There is no goal here, since both periods have been held to theirs above.
    add_row("pass period with the HTTP API and its stream, against without",
            format("%.5f", served_period / plain_period),
            format("%+.3f ms a pass", served_period - plain_period));
    add_row(format("zelktcp-sim CPU over the pass windows (%.0f s, %.0f s), no HTTP API / stream open",
                   plain.window_s, served.window_s),
            format("%.2f %% / %.2f %%", plain.cpu_percent, served.cpu_percent), "% of one core");
    const stream_reading &reading = served.reading;
    // The stream was open longer than the pass window, since it also covers the opening of the
    // sessions, so its event rate uses its own time.
    const double open_s = ms_between(reading.opened, reading.closed) / 1000.0;
    add_row(format("events the stream brought in its %.0f s, dropped", open_s),
            format("%ld, %ld", reading.events, reading.dropped),
            format("%.0f a second, %ld of them frames, %zu led (of them %ld of LED commands)",
                   static_cast<double>(reading.events) / open_s, reading.frames, reading.leds.size(),
                   served.commands - served.unmatched),
            "none dropped", reading.dropped == 0);
    // Zero of zero would also count as all paired, so at least one command is required.
    add_row("LED commands paired with their led event",
            format("%ld of %ld", served.commands - served.unmatched, served.commands),
            format("%ld missed the reader's turn (lower bound only)", served.missed_turns), "all",
            served.commands > 0 && served.unmatched == 0);
    const double upper_max = quantile(served.upper_ms, 1.0);
    // quantile gives 0 for an empty list, which would pass the limit, so the verdict also asks for
    // at least one upper bound.
    add_row(format("led event, callback to stream's reader, at most (median of %zu)", served.upper_ms.size()),
            format("%.3f ms", quantile(served.upper_ms, 0.5)),
            format("p99 %.3f ms, max %.3f ms (sent %.0f ms before the turn)", quantile(served.upper_ms, 0.99),
                   upper_max, led_lead_ms),
            format("max <= %.0f ms", event_latency_goal_ms),
            !served.upper_ms.empty() && upper_max <= event_latency_goal_ms);
    add_row(
        format("led event, callback to stream's reader, at least (median of %zu)", served.lower_ms.size()),
        format("%.3f ms", quantile(served.lower_ms, 0.5)),
        format("p99 %.3f ms, max %.3f ms (after the reply's arrival)", quantile(served.lower_ms, 0.99),
               quantile(served.lower_ms, 1.0)));
}

// zelktcp-sim with 64 readers twice: without its HTTP API, then with it and an event stream open.
bool run_http_api(const settings &options, const std::string &folder, std::string &error) {
    http_run_figures plain;
    http_run_figures served;
    // The rows compare the two runs, so none is added unless both succeeded. The second starts
    // after the first has stopped its simulator.
    if (!http_api_run(options, folder, false, plain, error) ||
        !http_api_run(options, folder, true, served, error))
        return false;
    http_rows(all_readers, plain, served);
    return true;
}

#else

// Stands in when no simulator was built. It returns true so that the other runs still lead to a
// table and an exit code of their own.
bool run_http_api(const settings &, const std::string &, std::string &) {
    std::fprintf(stderr, "no simulator built, the HTTP API's runs left out\n");
    return true;
}

#endif

void usage_text() {
    std::fprintf(
        stderr,
        "usage: zelktcp-bench-e2e [--quick] [--embedders | --http] [--console-dir DIR]\n"
        "                         [--readers-env NAME=VALUE]\n"
        "  --quick         short windows and fewer samples (a check that it runs, not figures)\n"
        "  --embedders     only the runs of the library loaded with dlopen and of zelktcp-sim\n"
        "  --http          only the runs of zelktcp-sim without and with its HTTP API and event stream\n"
        "  --console-dir   keep the readers' console output in DIR\n"
        "  --readers-env   add NAME=VALUE to the readers' environment (e.g. MALLOC_ARENA_MAX=1)\n");
}

// False means that the usage text should be shown. An option that needs a value but comes last on
// the line fails its test for one and ends in the final branch like an unknown option.
bool parse_options(int argc, char **argv, settings &options) {
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--quick") {
            // Replaces every duration and sample count, and leaves the options that select runs or
            // name folders alone, so it can be given before or after them.
            options.idle_seconds = 5;
            options.keep_alive_seconds = 5;
            options.console_seconds = 3;
            options.pump_ms = 500;
            options.burst_rounds = 2;
            options.spacing_samples = 40;
            options.latency_samples = 60;
            options.http_spacing_samples = 120;
        } else if (option == "--embedders") {
            options.embedders_only = true;
        } else if (option == "--http") {
            options.http_only = true;
        } else if (option == "--console-dir" && i + 1 < argc) {
            options.console_dir = argv[++i];
        } else if (option == "--readers-env" && i + 1 < argc) {
            options.readers_environment = argv[++i];
            // Only the presence of the equals sign is checked, not the name or the value around
            // it.
            if (options.readers_environment.find('=') == std::string::npos) return false;
        } else {
            return false;
        }
    }
    // Each of the two asks for its own runs alone, so together they would leave nothing to do.
    return !(options.embedders_only && options.http_only);
}

} // namespace

// Exit codes: 0 when all goals are met, 3 when the table holds a missed one, 1 when a run or the
// folder failed, 2 for wrong options.
int main(int argc, char **argv) {
    settings options;
    if (!parse_options(argc, argv, options)) {
        usage_text();
        return 2;
    }
    std::string folder = options.console_dir;
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the six
    // X.
    char temporary[] = "/tmp/zelktcp-bench-e2e-XXXXXX";
    // A folder that exists already is accepted. mkdir makes only the last part of the path, so its
    // parent must exist.
    if (!folder.empty() && mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        std::perror(folder.c_str());
        return 1;
    }
    if (folder.empty()) {
        if (mkdtemp(temporary) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        folder = temporary;
    }
    // Taken before the first run, to show later whether the machine was already busy; the
    // benchmark itself raises the second reading.
    const std::string load_before = load_average();
    const auto started = clock_type::now();
    std::string error;
    bool done = true;
    // Run in this order, and the table's rows follow it. Each entry starts readers of its own, so
    // memory used in one run does not show in the next.
    const std::pair<int, run_kind> runs[] = {{1, run_kind::few_readers},
                                             {8, run_kind::few_readers},
                                             {all_readers, run_kind::all_readers},
                                             {all_readers, run_kind::arena_capped},
                                             {all_readers, run_kind::null_console},
                                             {all_readers, run_kind::dlopen},
                                             {all_readers, run_kind::simulator}};
    for (const auto &[count, kind] : runs) {
        // With --http every entry is skipped and `done` stays true, so the HTTP runs below still
        // take place.
        if (options.http_only ||
            (options.embedders_only && kind != run_kind::dlopen && kind != run_kind::simulator))
            continue;
        if (!run_readers(options, folder, count, kind, error)) {
            std::fprintf(stderr, "zelktcp-bench-e2e: n=%d: %s\n", count, error.c_str());
            done = false;
            // The first failure ends the series, since no table is printed after one anyway.
            break;
        }
    }
    // Part of the full run and of --http, left out with --embedders or after a failure.
    if (done && !options.embedders_only && !run_http_api(options, folder, error)) {
        std::fprintf(stderr, "zelktcp-bench-e2e: HTTP API: %s\n", error.c_str());
        done = false;
    }
    // rmdir removes only an empty folder, which is why the runs delete their files themselves.
    if (options.console_dir.empty()) rmdir(folder.c_str());
    // Rows already collected are dropped on failure, so a partial table cannot be mistaken for a
    // complete result.
    if (!done) return 1;
    const std::string heading =
        format("zelktcp-bench-e2e: %u cores, load average %s before and %s after, %.0f s%s%s",
               std::thread::hardware_concurrency(), load_before.c_str(), load_average().c_str(),
               std::chrono::duration<double>(clock_type::now() - started).count(),
               options.readers_environment.empty() ? "" : ", readers run with ",
               options.readers_environment.c_str());
    print_table(heading);
    bool all_met = true;
    // Rows without a goal have an empty verdict and do not count against the result.
    for (const auto &row : table)
        all_met = all_met && row.verdict != "MISSED";
    return all_met ? 0 : 3;
}
