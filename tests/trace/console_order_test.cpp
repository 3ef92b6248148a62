// With a standard output that is read, the console writes exactly what it was given: every line whole, each
// thread's lines in their order, nothing dropped, and a line out before the call that wrote it returns.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console_test_support.h"
#include "support/console_capture.h"
#include "trace/console.h"
#include "trace/console_output.h"

namespace {

using namespace std::chrono_literals;
using console_order_test = console_test;

constexpr auto output_deadline = 10s;
constexpr int writer_count = 4;
// Few enough lines (about 200 KiB) that the buffer holds them all, however slowly the capture reads.
constexpr int rounds_each = 400;

// The three kinds of line a library thread writes, as the readers do: a formatted line, a trace line from
// several calls (CR LF), a hex line.
std::string formatted_line(int writer, int round) {
    char text[64];
    std::snprintf(text, sizeof text, "W%d %05d formatted\n", writer, round);
    return text;
}

std::string trace_line(int writer, int round) {
    char text[64];
    std::snprintf(text, sizeof text, "W%d %04X trace\r\n", writer, round);
    return text;
}

std::string hex_line(int writer, int round) {
    char text[160];
    int length = std::snprintf(text, sizeof text, "W%d %05d hex ", writer, round);
    for (int i = 0; i < 32; ++i)
        length += std::snprintf(text + length, sizeof text - static_cast<size_t>(length), "%02X",
                                (round + i) & 0xFF);
    return std::string(text) + "\n";
}

void write_round(int writer, int round) {
    console_line("W%d %05d formatted\n", writer, round);
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "W%d ", writer);
    const uint8_t number[] = {static_cast<uint8_t>(round >> 8), static_cast<uint8_t>(round)};
    trace_text(prefix);
    trace_hex(sizeof number, number);
    trace_text(" trace");
    trace_newline();
    std::snprintf(prefix, sizeof prefix, "W%d %05d hex ", writer, round);
    uint8_t bytes[32];
    for (int i = 0; i < 32; ++i)
        bytes[i] = static_cast<uint8_t>(round + i);
    console_hex_line(prefix, bytes, sizeof bytes);
}

TEST_F(console_order_test, lines_of_several_library_threads_arrive_whole_and_each_threads_in_order) {
    console_capture console;
    {
        library_threads writers(writer_count, [](int writer) {
            for (int round = 0; round < rounds_each; ++round)
                write_round(writer, round);
        });
        ASSERT_TRUE(writers.join_within(output_deadline)) << "a writing thread was held up";
    }
    // On a loaded machine a line may still wait for the console's writer: let it all out before the mark,
    // which this test does not order against (the next test does).
    console_finish(output_deadline);
    std::fputs("-- written --\n", stdout);
    std::fflush(stdout);
    ASSERT_TRUE(console.wait_for("-- written --\n", output_deadline));
    const std::string text = console.text();

    // Every line goes to its writer's list, by its first two characters; anything else is a broken line.
    std::map<std::string, std::vector<std::string>> arrived;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos;
         start = end + 1, end = text.find('\n', start)) {
        const std::string line = text.substr(start, end + 1 - start);
        if (line == "-- written --\n") break;
        ASSERT_EQ(line[0], 'W') << "a line that no writer wrote: " << line;
        arrived[line.substr(0, 2)].push_back(line);
    }
    ASSERT_EQ(arrived.size(), static_cast<size_t>(writer_count));
    for (int writer = 0; writer < writer_count; ++writer) {
        SCOPED_TRACE("writer " + std::to_string(writer));
        std::vector<std::string> expected;
        for (int round = 0; round < rounds_each; ++round) {
            expected.push_back(formatted_line(writer, round));
            expected.push_back(trace_line(writer, round));
            expected.push_back(hex_line(writer, round));
        }
        const std::vector<std::string> &lines = arrived["W" + std::to_string(writer)];
        ASSERT_EQ(lines.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ(lines[i], expected[i]) << "line " << i << " of the writer";
    }
}

// The application writes its own line right after each of ours, while library threads write beside it: its
// line must come after ours every time, as it did when ours were written before the call returned.
TEST_F(console_order_test, an_application_line_written_after_a_console_line_comes_after_it) {
    constexpr int pairs = 300;
    console_capture console;
    {
        library_threads others(2, [](int writer) {
            for (int round = 0; round < rounds_each; ++round)
                console_line("W%d %05d beside\n", writer, round);
        });
        for (int i = 0; i < pairs; ++i) {
            console_line("library %03d\n", i);
            std::printf("application %03d\n", i);
            std::fflush(stdout);
        }
        ASSERT_TRUE(others.join_within(output_deadline));
    }
    ASSERT_TRUE(console.wait_for("application " + std::to_string(pairs - 1) + "\n", output_deadline));
    std::vector<std::string> ours;
    for (const std::string &line : lines_of(console.text())) {
        if (line.rfind("library ", 0) == 0 || line.rfind("application ", 0) == 0) ours.push_back(line);
    }
    ASSERT_EQ(ours.size(), 2u * pairs);
    for (int i = 0; i < pairs; ++i) {
        char library[32];
        char application[32];
        std::snprintf(library, sizeof library, "library %03d", i);
        std::snprintf(application, sizeof application, "application %03d", i);
        ASSERT_EQ(ours[2 * static_cast<size_t>(i)], library);
        ASSERT_EQ(ours[2 * static_cast<size_t>(i) + 1], application);
    }
}

} // namespace
