// What zelktcp-sim shows, in whole runs against raw TCP clients: --readers and the readers command (also
// for the trace lines, which name no reader), --timestamps and the timestamps command, the host-lost
// indication of a reader without a host shown once and its repeats counted unless at detail 3, and the
// lines of 64 readers connecting at once, each whole.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_run.h"
#include "support/text_form.h"

namespace {

using namespace std::chrono_literals;

constexpr auto run_limit = 20s;
// The library repeats the host-lost indication every 10 s: two of them, and a loaded machine's delay.
constexpr auto repeat_limit = 40s;
// How long past the other simulator's repeat this one's repeat, due at the same time, is given.
constexpr auto repeat_margin = 3s;

// A client socket connected to the reader's port, or -1.
int connect_reader(uint16_t port) {
    // Close-on-exec keeps the socket out of programs started later. A copy held there would keep
    // the connection open after the test closes its own.
    const int host = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (host >= 0 && connect(host, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) return host;
    // A socket that failed to connect is closed here, so the caller has nothing to release when it
    // gets -1.
    if (host >= 0) close(host);
    return -1;
}

// Receives exactly `count` bytes within `limit`; false on a close, an error or the limit.
bool receive_exactly(int host, size_t count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    unsigned char byte = 0;
    for (size_t received = 0; received < count;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{host, POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) != 1) return false;
        if (recv(host, &byte, 1, 0) != 1) return false;
        ++received;
    }
    return true;
}

bool send_bytes(int host, const std::vector<unsigned char> &bytes) {
    return send(host, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    // The line feeds are dropped and a last line without one is kept: "a\nb" and "a\nb\n" both
    // give a and b.
    while (std::getline(stream, line))
        lines.push_back(line);
    return lines;
}

size_t count_of(const std::string &text, const std::string &part) {
    size_t count = 0;
    // The search resumes one character on, so overlapping matches count: "aa" is found twice in
    // "aaa". The part must not be empty, as that would match at every position.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Starts the simulator with `readers` readers on free ports and `arguments`, reading commands from a pipe.
bool start_sim(sim_run &sim, int readers, const std::vector<std::string> &arguments) {
    sim_options options;
    options.readers.clear();
    for (int reader = 0; reader < readers; ++reader)
        options.readers.push_back({reader, 0, ""});
    options.arguments = arguments;
    return sim.start(options);
}

TEST(output_options_test, only_the_readers_asked_for_are_shown_and_every_line_is_stamped) {
    sim_run sim;
    ASSERT_TRUE(start_sim(sim, 3, {"--readers", "1", "--timestamps", "--detail", "1"})) << sim.err();
    std::vector<int> hosts;
    hosts.reserve(sim.ports.size());
    for (const uint16_t port : sim.ports)
        hosts.push_back(connect_reader(port));
    ASSERT_TRUE(sim.wait_line("sim RDR01 host connected", run_limit));
    ASSERT_TRUE(sim.command("status"));
    ASSERT_TRUE(sim.wait_line("sim status:", run_limit));
    // From here on, reader 0 only, and no time.
    ASSERT_TRUE(sim.command("readers 0\ntimestamps off"));
    ASSERT_TRUE(sim.wait_line("\nsim timestamps off\n", run_limit));
    close(hosts[0]);
    hosts[0] = -1;
    ASSERT_TRUE(sim.wait_line("\nsim RDR00 host disconnected", run_limit));
    EXPECT_EQ(0, sim.quit(run_limit));
    for (const int host : hosts) {
        if (host >= 0) close(host);
    }

    const std::string out = sim.out();
    const std::string stamped_part = out.substr(0, out.find("sim timestamps off"));
    const char *const hidden[] = {"RDR00:",        "RDR02:",         "sim RDR00 host",
                                  "sim RDR00 led", "sim RDR02 host", "sim RDR02 led"};
    for (const auto &line : lines_of(stamped_part)) {
        EXPECT_TRUE(text_starts_with_form(line, "[____9.999] ")) << "a line without its time: " << line;
        for (const char *part : hidden)
            EXPECT_EQ(std::string::npos, line.find(part)) << "a line of a reader not shown: " << line;
    }
    EXPECT_NE(std::string::npos, stamped_part.find("] RDR01:New connection")) << out;
    EXPECT_NE(std::string::npos, stamped_part.find("] sim status: readers started")) << out;
    EXPECT_NE(std::string::npos, stamped_part.find("] sim RDR00 port"))
        << "an answer is shown whatever the filter";
    EXPECT_NE(std::string::npos, out.find("sim lines of readers 0 shown\n")) << out;
    EXPECT_NE(std::string::npos, out.find("\nRDR00:")) << out;
}

TEST(output_options_test, a_repeated_host_lost_indication_is_shown_once_and_counted_unless_at_detail_3) {
    const std::string host_lost_end = "led 0x074 (led1 4, led2 7, led3 0) unlimited (time 65535)";
    sim_run every;
    sim_run once;
    // Side by side, so that both readers repeat the indication at about the same time.
    ASSERT_TRUE(start_sim(every, 1, {"--detail", "3"})) << every.err();
    ASSERT_TRUE(start_sim(once, 1, {})) << once.err();
    const auto deadline = std::chrono::steady_clock::now() + repeat_limit;
    while (count_of(every.out(), host_lost_end) < 2) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the indication was not repeated:\n"
                                                              << every.out();
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(repeat_margin);
    ASSERT_TRUE(once.command("status"));
    EXPECT_TRUE(once.wait_line(" repeated once buzzer none\n", run_limit)) << once.out();
    // A host that opens a session is something new: the count comes first, then the host-present display.
    const int host = connect_reader(once.port());
    ASSERT_GE(host, 0);
    const uint8_t helo_ok[] = {0x02, 0x50};
    ASSERT_EQ(2, send(host, helo_ok, sizeof helo_ok, MSG_NOSIGNAL));
    const std::string count_line = "sim RDR00 led host-lost indication repeated once (not shown)\n";
    EXPECT_TRUE(once.wait_line(count_line, run_limit)) << once.out();
    EXPECT_TRUE(once.wait_line("sim RDR00 led 0x011", run_limit));
    EXPECT_EQ(0, once.quit(run_limit));
    EXPECT_EQ(0, every.quit(run_limit));
    close(host);
    const std::string out = once.out();
    ASSERT_LT(out.find(count_line), out.find("sim RDR00 led 0x011")) << out;
    const std::string before_host = out.substr(0, out.find(count_line));
    EXPECT_EQ(1u, count_of(before_host, "sim RDR00 " + host_lost_end)) << out;
    EXPECT_EQ(1u,
              count_of(before_host, "sim RDR00 led 0x500 (led1 0, led2 0, led3 5) unlimited (time 65535)"))
        << out;
    EXPECT_EQ(2u, count_of(every.out(), "sim RDR00 " + host_lost_end));
}

TEST(output_options_test, lines_of_sixty_four_readers_connecting_at_once_are_each_whole) {
    constexpr int readers = 64;
    sim_run sim;
    ASSERT_TRUE(start_sim(sim, readers, {})) << sim.err();
    const std::vector<uint16_t> &ports = sim.ports;
    std::vector<int> hosts(readers, -1);
    std::vector<std::thread> connecting;
    connecting.reserve(readers);
    for (int reader = 0; reader < readers; ++reader)
        connecting.emplace_back([&hosts, &ports, reader] { hosts[reader] = connect_reader(ports[reader]); });
    for (auto &each : connecting)
        each.join();
    const auto deadline = std::chrono::steady_clock::now() + run_limit;
    while (count_of(sim.out(), " host connected") < readers) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << sim.out();
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(0, sim.quit(run_limit));
    for (const int host : hosts) {
        EXPECT_GE(host, 0);
        if (host >= 0) close(host);
    }
    for (const auto &line : lines_of(sim.out()))
        EXPECT_FALSE(label_inside(line)) << "lines merged: " << line;
}

// Each host opens a plain session and sends a block that names its reader in an unknown TLV (30 01 nn,
// ignored by the reader but traced) and asks for the version, whose reply shows that the reader has done
// all of it. Of 64 readers only reader 37's trace lines are shown: one HELO-OK, one TLV 30, naming 37.
TEST(output_options_test, the_reader_filter_holds_for_trace_lines_of_sixty_four_readers) {
    constexpr int readers = 64;
    constexpr int shown = 37;
    sim_run sim;
    ASSERT_TRUE(start_sim(sim, readers, {"--readers", std::to_string(shown)})) << sim.err();
    const std::vector<uint16_t> &ports = sim.ports;
    std::vector<int> hosts(readers, -1);
    std::vector<int> answered(readers, 0);
    std::vector<std::thread> sessions;
    sessions.reserve(readers);
    for (int reader = 0; reader < readers; ++reader) {
        sessions.emplace_back([&hosts, &answered, &ports, reader] {
            const int host = connect_reader(ports[reader]);
            hosts[reader] = host;
            constexpr size_t helo_size = 8;
            constexpr size_t version_reply_size = 7; // 07 80 02 03 01 00 00
            const auto r = static_cast<unsigned char>(reader);
            answered[reader] = host >= 0 && receive_exactly(host, helo_size, run_limit) &&
                               send_bytes(host, {0x02, 0x50}) &&
                               send_bytes(host, {0x07, 0x00, 0x30, 0x01, r, 0x02, 0x00}) &&
                               receive_exactly(host, version_reply_size, run_limit);
        });
    }
    for (auto &each : sessions)
        each.join();
    EXPECT_EQ(0, sim.quit(run_limit));
    for (int reader = 0; reader < readers; ++reader) {
        EXPECT_EQ(answered[reader], 1) << "reader " << reader;
        if (hosts[reader] >= 0) close(hosts[reader]);
    }

    const std::string out = sim.out();
    EXPECT_EQ(1u, count_of(out, "HELO-OK -> connected")) << out;
    EXPECT_EQ(1u, count_of(out, "# T=30 L=01 V=25")) << out;
    EXPECT_EQ(1u, count_of(out, "# T=30")) << out;
    EXPECT_EQ(1u, count_of(out, "   07003001")) << "the frame trace of the blocks naming the readers";
    EXPECT_EQ(1u, count_of(out, "   07003001250200")) << out;
    for (const auto &line : lines_of(out)) {
        if (text_starts_with_form(line, "RDR99:")) {
            EXPECT_EQ(0u, line.rfind("RDR37:", 0)) << line;
        }
        if (text_starts_with_form(line, "sim RDR99 ")) {
            EXPECT_EQ(0u, line.rfind("sim RDR37 ", 0)) << line;
        }
    }
}

} // namespace
