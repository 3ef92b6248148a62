// zelktcp-sim with its standard output a pipe that nobody reads for a while. on_led and on_buzzer run with
// the library lock held: a callback that waited for the pipe would stall every reader. The host's commands
// still get their replies while the pipe and the simulator's buffer of lines are full, the lines dropped
// meanwhile are counted once the pipe moves again, and every line that comes out is whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>

#include <zelktcp/host.h>

#include "output/sim_output.h"
#include "support/sim_run.h"

namespace {

using namespace std::chrono_literals;
using namespace zelktcp_host;
using clock_type = std::chrono::steady_clock;

constexpr auto start_limit = 20s;
constexpr auto reply_limit = 5s;
constexpr auto end_limit = 20s;
// The shutdown gives the blocked output half a second to drain; the rest allows for a loaded machine
// running other tests side by side.
#ifdef ZELKTCP_SANITIZED
// A sanitized simulator also checks its whole heap on the way out.
constexpr auto blocked_end_limit = 8s;
#else
constexpr auto blocked_end_limit = 3s;
#endif

// Reads what the pipe holds until `text` has arrived (true) or the deadline has passed.
bool read_until(int pipe_end, std::string &output, const std::string &text, clock_type::duration limit) {
    const auto deadline = clock_type::now() + limit;
    while (output.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        pollfd waiting{pipe_end, POLLIN, 0};
        if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[4096];
        const ssize_t count = read(pipe_end, chunk, sizeof chunk);
        if (count > 0) output.append(chunk, static_cast<size_t>(count));
        if (count == 0) return false;
    }
    return true;
}

// Fills the pipe with whole filler lines until it takes no more: long ones, then the shortest, so that not a
// byte is left. Each write is atomic, a pipe taking up to PIPE_BUF bytes whole or refusing them.
void fill(int filler) {
    const std::string lines[] = {std::string(63, '.') + "\n", "\n"};
    for (const auto &line : lines) {
        while (write(filler, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {}
    }
}

// A data block of `commands` ending in the short identity request, whose reply says the block was executed.
status run_commands(connection &host, data_payload &commands) {
    tlv_item reply{};
    command_identity_short(commands);
    return request(host, commands, tag_identity_short, reply, reply_limit);
}

// The number in the first "sim: N lines dropped" line, or -1.
long dropped_count(const std::string &output) {
    const size_t at = output.find("sim: ");
    if (at == std::string::npos || output.find(" lines dropped\n", at) == std::string::npos) return -1;
    return std::strtol(output.c_str() + at + 5, nullptr, 10);
}

TEST(sim_stdout_pipe_test, an_unread_pipe_holds_up_no_reply_and_dropped_lines_are_counted) {
    sim_run sim;
    // Standard output is the FIFO in the place of its file, which only the test reads.
    const std::string fifo = sim.file("sim.stdout");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // Open for reading first, so that the simulator's open for writing does not wait.
    const int pipe_end = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(pipe_end, 0);
    sim_options options;
    options.console = false;
    options.serving = "";
    ASSERT_TRUE(sim.start(options));
    const uint16_t port = sim.port();
    std::string output;
    ASSERT_TRUE(read_until(pipe_end, output, "sim serving readers", start_limit)) << output << sim.err();

    connection host;
    ASSERT_EQ(status::ok, open_connection(host, "127.0.0.1", port, reply_limit)) << host.error;
    ASSERT_EQ(status::ok, receive_helo(host, reply_limit)) << host.error;
    ASSERT_EQ(status::ok, start_plain_session(host, reply_limit)) << host.error;
    // The host counts as present once the reader has shown it on its LEDs.
    ASSERT_TRUE(read_until(pipe_end, output, "sim RDR00 led 0x011", start_limit)) << output;

    const int filler = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    fill(filler);
    data_payload probe;
    if (run_commands(host, probe) != status::ok) {
        output += read_available(pipe_end);
        sim.stop(end_limit);
        close(filler);
        close(pipe_end);
        FAIL() << "the library's own console lines waited for standard output: the reader stalled";
    }
    // The simulator holds up to output_buffer_bytes of lines for the pipe: blocks of LED commands, each
    // command two lines of more than 80 bytes, fill it, and the replies still come.
    data_payload full;
    size_t commands_per_block = 0;
    while (command_led(full, 1, 2))
        ++commands_per_block;
    // One fewer leaves room for the identity request that marks the block done.
    --commands_per_block;
    data_payload filling;
    for (size_t i = 0; i < commands_per_block; ++i)
        command_led(filling, 1, 2);
    constexpr size_t led_line_least = 80;
    const size_t filling_blocks = output_buffer_bytes / (2 * led_line_least * commands_per_block) + 2;
    for (size_t block = 0; block < filling_blocks; ++block) {
        data_payload commands = filling;
        const status reply = run_commands(host, commands);
        ASSERT_EQ(status::ok, reply) << "block " << block
                                     << " of LED commands held up the reply: " << host.error;
    }
    constexpr int full_tries = 3;
    for (int attempt = 0; attempt < full_tries; ++attempt) {
        data_payload led_and_buzzer;
        command_led(led_and_buzzer, 2, 3);
        command_buzzer(led_and_buzzer, 1);
        const status while_full = run_commands(host, led_and_buzzer);
        EXPECT_EQ(status::ok, while_full)
            << "the callbacks of an LED and a buzzer command held up the reply: " << host.error;
    }
    output += read_available(pipe_end);

    data_payload led_again;
    command_led(led_again, 4, 5);
    EXPECT_STREQ("ok", status_name(run_commands(host, led_again))) << host.error;
    EXPECT_TRUE(read_until(pipe_end, output, "sim RDR00 led 0x054", reply_limit)) << output.substr(0, 2000);
    const long dropped = dropped_count(output);
    EXPECT_GE(dropped, 1) << "lines that find the pipe and the buffer full are dropped and counted";
    const size_t note = output.find("\nsim: ");
    EXPECT_LT(note, output.find("sim RDR00 led 0x054 (led1 4, led2 5, led3 0) unlimited (time 0)"))
        << "the count comes out, on a line of its own, before the next line";
    size_t buzzer_lines = 0;
    for (size_t at = output.find("sim RDR00 buzzer"); at != std::string::npos;
         at = output.find("sim RDR00 buzzer", at + 1))
        ++buzzer_lines;
    EXPECT_LT(buzzer_lines, static_cast<size_t>(full_tries)) << "no line put while all was full was dropped";
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("sim") != std::string::npos) {
            EXPECT_EQ(0u, line.find("sim")) << "a line that is not whole: " << line;
        }
    }

    close_connection(host);
    // SIGTERM ends the simulator promptly however blocked its standard output is.
    fill(filler);
    EXPECT_EQ(0, sim.stop(blocked_end_limit))
        << "-1: still running " << blocked_end_limit.count() << " s after SIGTERM";
    close(filler);
    close(pipe_end);
}

} // namespace
