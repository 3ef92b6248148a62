/*
 * Checks the exact bytes that the trace and console calls put on standard output. Most tests run
 * the calls inside output_of and compare the captured text with a literal, as spaced hex where CR
 * and LF matter. Lines from the trace calls are expected to end in CR LF, those from the console
 * calls in LF alone. The last two tests cover what one captured call cannot show: that lines of
 * two threads do not mix, and that a finished line reaches a pipe without a flush by the test.
 */
#include "trace/console.h"

#include <chrono>
#include <cstdio>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/console_capture.h"

namespace {

// How long a check waits for output; only reached when it fails.
constexpr std::chrono::milliseconds output_deadline{10000};

// Bytes as hex pairs separated by spaces, so that CR and LF show in a failure message.
std::string spaced_hex(const std::string &text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string hex;
    // The characters are taken as unsigned because a negative char, from 0x80 up where char is
    // signed, would index before the start of digits. CR, 0x0D, gives "0D".
    for (unsigned char c : text) {
        if (!hex.empty()) hex += ' ';
        hex += digits[c >> 4];
        hex += digits[c & 0x0F];
    }
    return hex;
}

struct text_case {
    const char *name;
    const char *text;
    const char *bytes; // hex of what reaches standard output
};

const text_case text_cases[] = {
    {"each LF becomes CR LF", "IP:Closed\n", "49 50 3A 43 6C 6F 73 65 64 0D 0A"},
    {"null writes CR LF", nullptr, "0D 0A"},
    {"empty writes nothing", "", ""},
    {"two LF in a row", "\n\n", "0D 0A 0D 0A"},
    {"no line end of its own", "ab", "61 62"},
    {"CR passes unchanged", "a\rb", "61 0D 62"},
};

TEST(trace_test, trace_text_writes_each_character_and_turns_each_lf_into_cr_lf) {
    for (const text_case &c : text_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(spaced_hex(output_of([&] { trace_text(c.text); })), c.bytes);
    }
}

TEST(trace_test, trace_newline_writes_cr_lf) {
    EXPECT_EQ(spaced_hex(output_of([] { trace_newline(); })), "0D 0A");
}

struct hex_case {
    const char *name;
    std::vector<uint8_t> data;
    const char *text;
};

const hex_case hex_cases[] = {
    {"three bytes", {0x00, 0x9F, 0xAB}, "009FAB"},
    {"no bytes", {}, ""},
    {"every digit", {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, "0123456789ABCDEF"},
};

TEST(trace_test, trace_hex_writes_upper_case_pairs_without_separators) {
    for (const hex_case &c : hex_cases) {
        SCOPED_TRACE(c.name);
        // For the row without bytes the vector's data() may be null, so that row asks for no
        // output from a length of 0 whatever the pointer is.
        EXPECT_EQ(output_of([&] { trace_hex(static_cast<uint16_t>(c.data.size()), c.data.data()); }), c.text);
    }
}

TEST(trace_test, trace_hex_byte_writes_two_digits_high_nibble_first) {
    // 0x0A shows that the leading zero is kept, 0xF0 that the nibbles are not swapped.
    EXPECT_EQ(output_of([] { trace_hex_byte(0x0A); }), "0A");
    EXPECT_EQ(output_of([] { trace_hex_byte(0xF0); }), "F0");
    EXPECT_EQ(output_of([] { trace_hex_byte(0x00); }), "00");
}

TEST(trace_test, a_trace_line_is_put_together_from_several_calls_with_nothing_added) {
    const uint8_t frame[] = {0x08, 0xC0};
    EXPECT_EQ(spaced_hex(output_of([&] {
                  trace_text("IP<");
                  trace_hex(2, frame);
                  trace_newline();
              })),
              "49 50 3C 30 38 43 30 0D 0A");
}

TEST(trace_test, console_lines_end_in_a_single_line_feed) {
    const uint8_t bytes[] = {0x02, 0x80};
    EXPECT_EQ(output_of([] { console_line("RDR%02d:Connected\n", 7); }), "RDR07:Connected\n");
    EXPECT_EQ(output_of([&] { console_hex_line("RDR63:R<H ", bytes, 2); }), "RDR63:R<H 0280\n");
    // With a length of 0 the prefix still goes out, with its trailing space, and the line is still
    // ended.
    EXPECT_EQ(output_of([&] { console_hex_line("RDR00:H>R ", bytes, 0); }), "RDR00:H>R \n");
}

TEST(trace_test, a_hex_line_is_never_split_by_another_threads_line) {
    constexpr int lines_each = 500;
    uint8_t frame[40];
    // The bytes count from 0x00 to 0x27, which is 39, so a piece missing from the expected line
    // below is easy to place.
    for (uint8_t i = 0; i < sizeof frame; ++i)
        frame[i] = i;
    const std::string hex_line = "RDR01:H>R " +
                                 std::string("000102030405060708090A0B0C0D0E0F1011121314151617") +
                                 "18191A1B1C1D1E1F2021222324252627";
    const std::string text = output_of([&] {
        std::thread other([] {
            for (int i = 0; i < lines_each; ++i)
                console_line("RDR02:Waiting...\n");
        });
        for (int i = 0; i < lines_each; ++i)
            console_hex_line("RDR01:H>R ", frame, sizeof frame);
        // Joined inside the captured call, so that all 500 lines of the other thread are written
        // before the capture ends.
        other.join();
    });
    int hex_lines = 0;
    int other_lines = 0;
    size_t start = 0;
    // The loop takes in lines that end in LF; a cut-off last line is not looked at here but leaves
    // one of the counts below short.
    for (size_t end = text.find('\n'); end != std::string::npos;
         start = end + 1, end = text.find('\n', start)) {
        const std::string line = text.substr(start, end - start);
        if (line == hex_line) {
            ++hex_lines;
        } else if (line == "RDR02:Waiting...") {
            ++other_lines;
        } else {
            // The loop stops at the first split line, so after this failure the counts cover just
            // the lines before it.
            ADD_FAILURE() << "split line: " << line;
            break;
        }
    }
    EXPECT_EQ(hex_lines, lines_each);
    EXPECT_EQ(other_lines, lines_each);
}

// Standard output redirected to a pipe that the test reads without ever flushing it itself.
class unflushed_pipe {
  public:
    unflushed_pipe() {
        // Text still in the stdio buffer belongs to the old output; without this flush it would go
        // into the pipe and be read as the first line.
        std::fflush(stdout);
        int ends[2];
        if (pipe(ends) != 0) return;
        saved_ = dup(STDOUT_FILENO);
        dup2(ends[1], STDOUT_FILENO);
        close(ends[1]);
        read_end_ = ends[0];
    }
    ~unflushed_pipe() {
        // Done while descriptor 1 is still the pipe, so that nothing left in the buffer reaches
        // the restored output.
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        close(read_end_);
    }
    unflushed_pipe(const unflushed_pipe &) = delete;
    unflushed_pipe &operator=(const unflushed_pipe &) = delete;

    // What reaches the pipe within the deadline, up to and including `last`.
    std::string read_until(char last) {
        std::string text;
        char c = 0;
        // Reading one byte at a time takes nothing past `last`, so what follows stays in the pipe
        // for the next call.
        while (text.empty() || text.back() != last) {
            pollfd watched{read_end_, POLLIN, 0};
            // The time limit starts again for each byte. When it runs out, the text so far is
            // returned, and the comparison in the test shows how far the line got.
            if (poll(&watched, 1, static_cast<int>(output_deadline.count())) <= 0) break;
            if (read(read_end_, &c, 1) != 1) break;
            text += c;
        }
        return text;
    }

  private:
    int saved_ = -1;
    int read_end_ = -1;
};

TEST(trace_test, every_line_reaches_a_pipe_as_soon_as_it_ends) {
    const uint8_t bytes[] = {0xAB};
    // Declared outside the block so that it outlives the redirection and can be compared once
    // standard output is back.
    std::vector<std::string> arrived;
    {
        // Nothing is checked while the pipe is standard output: a failure message would vanish into it.
        unflushed_pipe out;
        console_line("RDR01:Waiting...\n");
        arrived.push_back(out.read_until('\n'));
        console_hex_line("RDR01:R<H ", bytes, 1);
        arrived.push_back(out.read_until('\n'));
        trace_text("IP:Ack\n");
        arrived.push_back(out.read_until('\n'));
        // Three calls make one line, so the pipe is read after trace_newline has ended it; "IP>",
        // AB and the line end arrive as "IP>AB\r\n".
        trace_text("IP>");
        trace_hex(1, bytes);
        trace_newline();
        arrived.push_back(out.read_until('\n'));
        trace_text(nullptr);
        arrived.push_back(out.read_until('\n'));
    }
    const std::vector<std::string> expected = {"RDR01:Waiting...\n", "RDR01:R<H AB\n", "IP:Ack\r\n",
                                               "IP>AB\r\n", "\r\n"};
    EXPECT_EQ(arrived, expected);
}

} // namespace
