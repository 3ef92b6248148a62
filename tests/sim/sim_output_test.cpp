// The simulator's output path on real pipes and threads: lines of many threads whole and in order, a full
// output that drops and counts instead of waiting, the reader filter, the time stamps, the hand-over to the
// console's thread, and an end that comes promptly however blocked the output is.
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/text_form.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "output/sim_output.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Bounds for a loaded machine: they are there to catch what never ends, not to time it.
constexpr auto read_limit = 20s;
constexpr auto end_limit = 10s;

struct pipe_ends {
    int read_end = -1;
    int write_end = -1;

    pipe_ends() {
        int pair[2] = {-1, -1};
        if (pipe2(pair, O_CLOEXEC) != 0) return;
        read_end = pair[0];
        write_end = pair[1];
        fcntl(read_end, F_SETFL, O_NONBLOCK);
    }
    ~pipe_ends() {
        for (int fd : {read_end, write_end}) {
            if (fd >= 0) close(fd);
        }
    }
    pipe_ends(const pipe_ends &) = delete;
    pipe_ends &operator=(const pipe_ends &) = delete;
};

// Reads the pipe until `text` has arrived (true) or the limit has passed.
bool read_until(int fd, std::string &output, const std::string &text) {
    const auto deadline = clock_type::now() + read_limit;
    while (output.find(text) == std::string::npos) {
        if (clock_type::now() >= deadline) return false;
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, 10) > 0) output += read_available(fd);
    }
    return true;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line))
        lines.push_back(line);
    return lines;
}

const std::string filler_line = std::string(63, '.');

// Writes whole filler lines until the pipe takes no more, long ones and then the shortest, through a
// non-blocking description of the test's own.
void fill(int write_end) {
    const int filler = open(("/proc/self/fd/" + std::to_string(write_end)).c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(filler, 0);
    for (const auto &line : {filler_line + "\n", std::string("\n")}) {
        while (write(filler, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {}
    }
    close(filler);
}

TEST(sim_output_test, lines_of_sixty_four_threads_come_out_whole_and_each_thread_s_in_order) {
    constexpr int threads = 64;
    constexpr int lines_each = 200;
    pipe_ends ends;
    ASSERT_GE(ends.read_end, 0);
    std::string output;
    {
        const output_session session(ends.write_end);
        std::atomic<int> finished{0};
        std::vector<std::thread> putters;
        putters.reserve(threads);
        for (int reader = 0; reader < threads; ++reader) {
            putters.emplace_back([reader, &finished] {
                for (int number = 0; number < lines_each; ++number) {
                    char line[160];
                    const int length =
                        std::snprintf(line, sizeof line, "RDR%02d:line %04d %s\n", reader, number,
                                      std::string(static_cast<size_t>(40 + reader), 'x').c_str());
                    output_line(reader, std::string_view(line, static_cast<size_t>(length)));
                }
                ++finished;
            });
        }
        // Read as they come, so that the buffer never fills and no line is dropped.
        while (finished.load() < threads)
            output += read_available(ends.read_end);
        for (auto &putter : putters)
            putter.join();
        output_text("end of lines\n");
        ASSERT_TRUE(read_until(ends.read_end, output, "end of lines\n"));
    }
    // Lines the reading here did not keep up with are dropped and counted; every other comes out whole, in
    // its thread's order.
    std::map<int, int> last_number;
    size_t shown = 0;
    size_t dropped = 0;
    const std::string note = "sim: ";
    for (const auto &line : lines_of(output)) {
        if (line == "end of lines") continue;
        if (line.rfind(note, 0) == 0 && line.find(" lines dropped") != std::string::npos) {
            dropped += std::stoul(line.substr(note.size()));
            continue;
        }
        // RDRnn:line NNNN and 40 + nn x.
        const size_t head = std::string("RDR99:line 9999 ").size();
        ASSERT_TRUE(text_starts_with_form(line, "RDR99:line 9999 ")) << "a line that is not whole: " << line;
        const int reader = std::stoi(line.substr(3, 2));
        const int number = std::stoi(line.substr(11, 4));
        if (last_number.count(reader) != 0) {
            EXPECT_LT(last_number[reader], number) << line;
        }
        EXPECT_EQ(std::string(static_cast<size_t>(40 + reader), 'x'), line.substr(head)) << line;
        last_number[reader] = number;
        ++shown;
    }
    EXPECT_EQ(static_cast<size_t>(threads * lines_each), shown + dropped);
}

TEST(sim_output_test, a_full_output_drops_lines_without_waiting_and_says_how_many_before_the_next) {
    pipe_ends ends;
    ASSERT_GE(ends.read_end, 0);
    fill(ends.write_end);
    const std::string line = "RDR00:" + std::string(100, 'y') + "\n";
    constexpr size_t puts = 2 * output_buffer_bytes / 100;
    std::string output;
    {
        const output_session session(ends.write_end);
        // A put that waited would hang here for good: run them elsewhere and give them a bound.
        auto putting = std::async(std::launch::async, [&line] {
            for (size_t i = 0; i < puts; ++i)
                output_line(0, line);
        });
        ASSERT_EQ(std::future_status::ready, putting.wait_for(end_limit)) << "a put waited for the output";
        // Empties the filler, then the buffer comes out and the count after it.
        output_line(output_no_reader, "after the drops\n");
        ASSERT_TRUE(read_until(ends.read_end, output, "after the drops\n"));
    }
    size_t shown = 0;
    size_t dropped = 0;
    bool note_seen = false;
    for (const auto &each : lines_of(output)) {
        if (each == line.substr(0, line.size() - 1)) {
            EXPECT_FALSE(note_seen) << "a line put after the drops came out before their count";
            ++shown;
        } else if (each.rfind("sim: ", 0) == 0) {
            EXPECT_NE(std::string::npos, each.find(" lines dropped")) << each;
            dropped += std::strtoull(each.c_str() + 5, nullptr, 10);
            note_seen = true;
        } else if (each == "after the drops") {
            EXPECT_TRUE(note_seen) << "the count comes before the next line that goes out";
        } else if (!each.empty()) {
            EXPECT_EQ(filler_line, each) << "a line that is not whole";
        }
    }
    EXPECT_GT(dropped, 0u);
    EXPECT_GT(shown, 0u);
    EXPECT_EQ(puts, shown + dropped) << "every line put is either shown or counted";
}

TEST(sim_output_test, an_answer_of_the_console_waits_for_room_where_a_library_line_is_dropped) {
    pipe_ends ends;
    ASSERT_GE(ends.read_end, 0);
    fill(ends.write_end);
    const std::string line = "RDR00:" + std::string(100, 'y') + "\n";
    std::string output;
    {
        const output_session session(ends.write_end);
        for (size_t i = 0; i < 2 * output_buffer_bytes / line.size(); ++i)
            output_line(0, line);
        // Longer than a library line, so that it cannot fit where the last of those did not.
        const std::string answer = "an answer that waits " + std::string(200, 'z') + "\n";
        auto answering = std::async(std::launch::async, [&answer] { output_text(answer); });
        // A dropped answer would be gone by now; a waiting one goes in once the pipe is read.
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(read_until(ends.read_end, output, answer));
        answering.get();
    }
    EXPECT_NE(std::string::npos, output.find("lines dropped\n")) << "the library lines were not dropped";
}

TEST(sim_output_test, the_end_comes_promptly_when_nobody_reads_the_output) {
    pipe_ends ends;
    ASSERT_GE(ends.read_end, 0);
    fill(ends.write_end);
    auto ending = std::async(std::launch::async, [&ends] {
        const output_session session(ends.write_end, 200ms);
        for (int i = 0; i < 1000; ++i)
            output_line(output_no_reader, "a line nobody reads\n");
    });
    EXPECT_EQ(std::future_status::ready, ending.wait_for(end_limit)) << "the end waited for the output";
    // Let the writer end, should it still be blocked, before the pipe goes.
    while (ending.wait_for(10ms) != std::future_status::ready)
        read_available(ends.read_end);
}

TEST(sim_output_test, only_the_readers_shown_and_lines_of_no_reader_come_out) {
    pipe_ends ends;
    ASSERT_GE(ends.read_end, 0);
    std::string output;
    {
        const output_session session(ends.write_end);
        reader_set readers = 0;
        ASSERT_TRUE(parse_reader_set("1,3-4", readers));
        output_show_readers(readers);
        for (int reader = 0; reader < 6; ++reader)
            output_line(reader, "line of reader " + std::to_string(reader) + "\n");
        output_line(output_no_reader, "line of no reader\n");
        output_text("an answer\nof two lines\n");
        output_show_readers(every_reader);
        output_line(5, "line of reader 5 again\n");
        ASSERT_TRUE(read_until(ends.read_end, output, "again\n"));
    }
    EXPECT_EQ("line of reader 1\nline of reader 3\nline of reader 4\nline of no reader\nan answer\nof two "
              "lines\nline of reader 5 again\n",
              output);
}

TEST(sim_output_test, each_clock_stamps_every_line_and_the_command_words_switch_it) {
    struct clock_case {
        const char *word;
        output_clock clock;
        const char *stamp; // the form of the start of each line (text_form.h)
    };
    const char *const monotonic = "[____9.999] ";
    const char *const wall = "[9999-99-99 99:99:99.999] ";
    const clock_case cases[] = {
        {"monotonic", output_clock::monotonic, monotonic},
        {"wall", output_clock::wall, wall},
        {"off", output_clock::off, ""},
        {"on", output_clock::wall, wall}, // the kind last set
        {"", output_clock::off, ""},      // switches off
        {"", output_clock::wall, wall},   // and on again
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("'") + c.word + "'");
        pipe_ends ends;
        ASSERT_GE(ends.read_end, 0);
        std::string output;
        {
            const output_session session(ends.write_end);
            ASSERT_TRUE(output_switch_clock(c.word));
            EXPECT_EQ(c.clock, output_current_clock());
            output_line(2, "RDR02:stamped\n");
            output_text("an answer\n");
            ASSERT_TRUE(read_until(ends.read_end, output, "an answer\n"));
        }
        const std::vector<std::string> lines = lines_of(output);
        ASSERT_EQ(2u, lines.size()) << output;
        const size_t stamp_length = std::string_view(c.stamp).size();
        EXPECT_TRUE(text_starts_with_form(lines[0], c.stamp)) << output;
        EXPECT_EQ("RDR02:stamped", lines[0].substr(stamp_length)) << output;
        EXPECT_TRUE(text_starts_with_form(lines[1], c.stamp)) << output;
        EXPECT_EQ("an answer", lines[1].substr(stamp_length)) << output;
    }
    EXPECT_FALSE(output_switch_clock("sometimes"));
    ASSERT_TRUE(output_switch_clock("off"));
}

TEST(sim_output_test, the_console_s_thread_takes_the_lines_in_order_while_they_are_handed_to_it) {
    pipe_ends ends;
    ASSERT_GE(ends.read_end, 0);
    std::string output;
    {
        const output_session session(ends.write_end);
        output_to_console(true);
        output_line(output_no_reader, "first\n");
        output_line(7, "RDR07:second\n");
        pollfd wake{output_console_wake(), POLLIN, 0};
        ASSERT_EQ(1, poll(&wake, 1, static_cast<int>(std::chrono::milliseconds(read_limit).count())))
            << "the wake descriptor stays unreadable";
        output_console_woken();
        char batch[output_batch_bytes];
        const size_t length = output_take(batch);
        EXPECT_EQ("first\nRDR07:second\n", std::string(batch, length));
        EXPECT_EQ(0u, output_take(batch));
        EXPECT_EQ("", read_available(ends.read_end)) << "the writer wrote a line the console had";
        output_line(output_no_reader, "third\n");
        output_to_console(false);
        output_line(output_no_reader, "fourth\n");
        ASSERT_TRUE(read_until(ends.read_end, output, "fourth\n"));
    }
    EXPECT_EQ("third\nfourth\n", output) << "the writer takes up where the console left";
}

} // namespace
