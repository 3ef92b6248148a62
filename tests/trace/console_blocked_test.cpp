// A standard output that nobody reads: no line is held up, the lines that find no room are dropped and
// counted, and the end of the library comes within its limit.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "console_test_support.h"
#include "support/console_capture.h"
#include "support/free_port.h"
#include "support/process_counts.h"
#include "trace/console.h"
#include "trace/console_output.h"
#include "zelktcp/zelktcp_rdr_simul.h"

namespace {

using namespace std::chrono_literals;
using console_blocked_test = console_test;
using clock_type = std::chrono::steady_clock;

constexpr auto output_deadline = 10s;
constexpr int writer_count = 4;
// A console_line call that waits for nothing is done in microseconds; this leaves room for a loaded
// machine, and is far below any wait for standard output.
constexpr auto call_limit = 50ms;

const std::string filler(80, '.');

TEST_F(console_blocked_test,
       no_line_waits_for_a_standard_output_nobody_reads_and_the_dropped_ones_are_counted) {
    // Lines of about 95 bytes: far more than the pipe and the buffer hold.
    constexpr int lines_each = 2500;
    std::atomic<int64_t> longest_call_us{0};
    std::string text;
    bool ended = false;
    {
        console_capture out(console_capture::start::held);
        {
            library_threads writers(writer_count, [&](int writer) {
                for (int line = 0; line < lines_each; ++line) {
                    const auto start = clock_type::now();
                    console_line("B%d %05d %s\n", writer, line, filler.c_str());
                    const auto took =
                        std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - start);
                    int64_t longest = longest_call_us.load();
                    while (took.count() > longest &&
                           !longest_call_us.compare_exchange_weak(longest, took.count())) {}
                }
            });
            ended = writers.join_within(output_deadline);
            // Reading lets writers that were held up end, so that the test fails instead of hanging.
            out.start_reading();
        }
        for (int writer = 0; writer < writer_count; ++writer)
            console_line("after %d\n", writer);
        out.wait_for("after 3\n", output_deadline);
        out.restore();
        text = out.text();
    }
    ASSERT_TRUE(ended) << "console_line waited for standard output";
    EXPECT_LT(longest_call_us.load(), std::chrono::microseconds(call_limit).count()) << "longest call, in µs";

    // Each writer's lines from its first on, up to the notice; then the notice, then the lines written later.
    std::vector<int> kept(writer_count, 0);
    std::vector<std::string> rest;
    unsigned long long dropped = 0;
    bool notice_seen = false;
    for (const std::string &line : lines_of(text)) {
        if (notice_seen) {
            rest.push_back(line);
            continue;
        }
        if (std::sscanf(line.c_str(), "Console: %llu lines dropped", &dropped) == 1) {
            notice_seen = true;
            continue;
        }
        char expected[128];
        const int writer = line.size() > 1 ? line[1] - '0' : -1;
        ASSERT_TRUE(writer >= 0 && writer < writer_count) << "not a line of the writers: " << line;
        std::snprintf(expected, sizeof expected, "B%d %05d %s", writer, kept[writer], filler.c_str());
        ASSERT_EQ(line, expected) << "a broken line, or one after a line that was dropped";
        ++kept[writer];
    }
    ASSERT_TRUE(notice_seen) << "no line says how many lines were dropped";
    int kept_total = 0;
    for (int count : kept)
        kept_total += count;
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(dropped + kept_total, static_cast<unsigned long long>(writer_count) * lines_each)
        << kept_total << " lines kept";
    EXPECT_EQ(rest, (std::vector<std::string>{"after 0", "after 1", "after 2", "after 3"}));
}

// A reader with a host connected; the host's connection ends at the shutdown, with lines of the reader's
// listener thread then.
struct started_reader {
    started_reader() {
        ZelkTcp_InitReaderLibrary();
        for (int attempt = 0; attempt < 5 && !started; ++attempt)
            started = ZelkTcp_EnableReader(0, port = free_tcp_port()) == 1 && ZelkTcp_ReadersStart() == 1;
        host = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        connected = started && connect(host, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~started_reader() { close(host); }
    started_reader(const started_reader &) = delete;
    started_reader &operator=(const started_reader &) = delete;

    // True once the reader's HELO (8 bytes) has arrived: the scheduler has sent it.
    bool helo_received() const {
        uint8_t helo[8];
        size_t received = 0;
        while (received < sizeof helo) {
            pollfd watched = {host, POLLIN, 0};
            if (poll(&watched, 1, 5000) <= 0) return false;
            const ssize_t count = recv(host, helo + received, sizeof helo - received, 0);
            if (count <= 0) return false;
            received += static_cast<size_t>(count);
        }
        return true;
    }

    uint16_t port = 0;
    bool started = false;
    int host = -1;
    bool connected = false;
};

struct shutdown_case {
    const char *name;
    bool read_at_shutdown; // false: nobody reads standard output until the shutdown has returned
};

const shutdown_case shutdown_cases[] = {
    {"nobody reads standard output", false},
    {"standard output is read", true},
};

// Lines that wait (about 200 KiB: more than the pipe, less than the pipe and buffer) while a reader serves
// a host; the shutdown must return within a second. When standard output is read, every line is out by
// then; when not, the lines still waiting go out once it is read and the buffer is written out again.
TEST_F(console_blocked_test, the_shutdown_ends_in_time_and_a_read_standard_output_gets_every_line_by_then) {
    constexpr int lines_each = 1000;
    for (const shutdown_case &c : shutdown_cases) {
        SCOPED_TRACE(c.name);
        // A sanitizer starts a thread of its own with the process's first: one is made before the count.
        {
            library_threads first(1, [](int) {});
        }
        const size_t threads_before = thread_count();
        const size_t fds_before = fd_count();
        bool served = false;
        bool ended = false;
        clock_type::duration shutdown_took{};
        std::string text;
        {
            console_capture out(console_capture::start::held);
            {
                started_reader reader;
                served = reader.connected && reader.helo_received();
                {
                    library_threads writers(2, [](int writer) {
                        for (int line = 0; line < lines_each; ++line)
                            console_line("S%d %05d %s\n", writer, line, filler.c_str());
                    });
                    ended = writers.join_within(output_deadline);
                    if (!ended) out.start_reading();
                }
                if (c.read_at_shutdown) out.start_reading();
                const auto start = clock_type::now();
                ZelkTcp_ShutdownReaderLibrary();
                shutdown_took = clock_type::now() - start;
            }
            if (!c.read_at_shutdown) {
                out.start_reading();
                console_finish(std::chrono::duration_cast<std::chrono::milliseconds>(output_deadline));
            }
            out.restore();
            text = out.text();
        }
        ASSERT_TRUE(served) << "the reader did not start or send its HELO";
        ASSERT_TRUE(ended) << "console_line waited for standard output";
        EXPECT_LT(shutdown_took, 1s);
        std::vector<int> lines(2, 0);
        for (const std::string &line : lines_of(text)) {
            if (line[0] != 'S') continue;
            char expected[128];
            const int writer = line[1] - '0';
            std::snprintf(expected, sizeof expected, "S%d %05d %s", writer, lines[writer], filler.c_str());
            ASSERT_EQ(line, expected);
            ++lines[writer];
        }
        EXPECT_EQ(lines, (std::vector<int>{lines_each, lines_each}));
        EXPECT_NE(text.find("RDR00:End of connection"), std::string::npos) << "the listener's last line";
        EXPECT_EQ(text.find("Console:"), std::string::npos) << "a line was dropped";
        EXPECT_EQ(settled_thread_count(threads_before), threads_before) << "a library thread is left";
        EXPECT_EQ(fd_count(), fds_before);
    }
}

} // namespace
