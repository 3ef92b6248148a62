// The callbacks' line writer on outputs that stop taking lines: a pipe and a stream socket nobody reads.
#include <gtest/gtest.h>

#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>

#include "display_lines.h"
#include "line_writer.h"

namespace {

using namespace std::chrono_literals;

// A put that waits for the output would never end while nobody reads: it gets this long to return.
constexpr auto put_limit = 5s;

enum class output_kind { pipe, stream_socket };

struct output_ends {
    int read_end = -1;
    int write_end = -1;
    int filler = -1; // a non-blocking way into the output of the test's own, which fills it
};

output_ends make_output(output_kind kind) {
    output_ends ends;
    int pair[2] = {-1, -1};
    if (kind == output_kind::pipe) {
        if (pipe2(pair, O_CLOEXEC) != 0) return ends;
        ends.read_end = pair[0];
        ends.write_end = pair[1];
        ends.filler = open(("/proc/self/fd/" + std::to_string(pair[1])).c_str(), O_WRONLY | O_NONBLOCK);
    } else {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return ends;
        ends.read_end = pair[0];
        ends.write_end = pair[1];
        ends.filler = dup(pair[1]); // written with MSG_DONTWAIT, which leaves the socket blocking
    }
    fcntl(ends.read_end, F_SETFL, O_NONBLOCK);
    return ends;
}

void close_output(output_ends &ends) {
    for (int fd : {ends.read_end, ends.write_end, ends.filler}) {
        if (fd >= 0) close(fd);
    }
}

// Writes filler bytes until the output takes no more; the number written.
size_t fill(output_kind kind, int filler) {
    const char chunk[256] = {};
    size_t total = 0;
    for (size_t size = sizeof chunk; size > 0; size /= 2) {
        for (;;) {
            const ssize_t written = kind == output_kind::pipe ? write(filler, chunk, size)
                                                              : send(filler, chunk, size, MSG_DONTWAIT);
            if (written <= 0) break;
            total += static_cast<size_t>(written);
        }
    }
    return total;
}

// Puts the line on a thread of its own, so that a put that waits fails the test instead of hanging it: -1
// when it had not returned within put_limit, after the output was read to let it end.
int put_within_limit(line_writer &writer, const display_line &line, int read_end) {
    auto put = std::async(std::launch::async, [&writer, &line] { return line_writer_put(writer, line); });
    if (put.wait_for(put_limit) == std::future_status::ready) return put.get() ? 1 : 0;
    while (put.wait_for(10ms) != std::future_status::ready)
        read_available(read_end);
    return -1;
}

struct writer_case {
    const char *name;
    output_kind kind;
};

TEST(line_writer_test, a_full_output_drops_lines_and_says_how_many_once_it_moves_again) {
    const writer_case cases[] = {
        {"pipe, written through a non-blocking description of its own", output_kind::pipe},
        {"stream socket, written when poll says it takes more", output_kind::stream_socket},
    };
    const display_line before = line_led(0, 0x500, 0, 0x300, false);
    const display_line while_full = line_buzzer(1, 200, false);
    const display_line after = line_connect(2, false);
    const display_line next = line_disconnect(2, false);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        output_ends ends = make_output(c.kind);
        ASSERT_GE(ends.filler, 0) << std::strerror(errno);
        line_writer writer;
        line_writer_open(writer, ends.write_end);

        EXPECT_EQ(1, put_within_limit(writer, before, ends.read_end));
        EXPECT_EQ(before.view(), read_available(ends.read_end));

        ASSERT_GT(fill(c.kind, ends.filler), 0u);
        const int first = put_within_limit(writer, while_full, ends.read_end);
        const int second = put_within_limit(writer, while_full, ends.read_end);
        EXPECT_EQ(0, first) << "a line put into a full output must be dropped at once (-1: it waited)";
        EXPECT_EQ(0, second);
        const std::string filled = read_available(ends.read_end);
        EXPECT_EQ(std::string::npos, filled.find("sim")) << "a dropped line, or part of one, went out";

        EXPECT_EQ(1, put_within_limit(writer, after, ends.read_end));
        EXPECT_EQ("sim: 2 lines dropped\n" + std::string(after.view()), read_available(ends.read_end));
        EXPECT_EQ(1, put_within_limit(writer, next, ends.read_end));
        EXPECT_EQ(next.view(), read_available(ends.read_end)) << "the count is said once";

        line_writer_close(writer);
        close_output(ends);
    }
}

} // namespace
