#include "library_feeds.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>

#include <zelktcp/zelktcp_rdr_simul.h>

#include "capture_taps.h"
#include "event_hub.h"

namespace {

constexpr int follower_count = 2;

// Read on the library's threads, written by one thread at a time.
std::atomic<bool> following[follower_count];
std::atomic<unsigned long long> dropped_lines{0};

bool follows(feed_follower follower) {
    return following[static_cast<int>(follower)].load(std::memory_order_relaxed);
}

// Writes the line whole to standard output when it takes it at once (a pipe with room for a whole line, a
// file, a terminal), so that no reader waits on it under the library lock; a line it does not take is
// counted, and standard error says how many before the next line that goes out.
void print_console_line(const char *text, size_t length) {
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    if (length > PIPE_BUF || poll(&out, 1, 0) != 1 || (out.revents & POLLOUT) == 0) {
        ++dropped_lines;
        return;
    }
    if (const unsigned long long dropped = dropped_lines.exchange(0); dropped > 0)
        std::fprintf(stderr, "zelktcp-sim: %llu console lines dropped while standard output was full\n",
                     dropped);
    std::fwrite(text, 1, length, stdout);
    std::fflush(stdout);
}

// Library threads, any lock: prints the line as the library would, then hands it on.
void on_console_line(const char *text, int length) {
    if (length <= 0) return;
    print_console_line(text, static_cast<size_t>(length));
    if (follows(feed_follower::capture)) capture_console_line(text, static_cast<size_t>(length));
    if (follows(feed_follower::events)) hub_console_line(text, static_cast<size_t>(length));
}

// Library thread, lock held.
void on_frame(int reader, int direction, const unsigned char *frame, int length) {
    if (follows(feed_follower::capture)) capture_frame(reader, direction, frame, length);
    if (follows(feed_follower::events)) hub_frame(reader, direction, frame, length);
}

// Library thread, lock held.
void on_block(int reader, int direction, int block_type, const unsigned char *payload, int length) {
    if (follows(feed_follower::capture)) capture_block(reader, direction, block_type, payload, length);
}

} // namespace

bool feed_line_reader(std::string_view line, int &reader) {
    if (line.size() < feed_line_head || line.substr(0, 3) != "RDR" || line[5] != ':') return false;
    if (line[3] < '0' || line[3] > '9' || line[4] < '0' || line[4] > '9') return false;
    reader = (line[3] - '0') * 10 + (line[4] - '0');
    return reader < ZELKTCP_MAX_READERS;
}

void feeds_follow(feed_follower follower, bool on) {
    following[static_cast<int>(follower)].store(on);
    bool any = false;
    for (const auto &flag : following)
        any = any || flag.load();
    // Set after the flag when turning on, so the first line already reaches the follower; a follower
    // turned off ignores what is still in flight.
    ZelkTcp_SetConsoleCallback(any ? on_console_line : nullptr);
    if (any) {
        ZelkTcp_SetTapCallbacks(on_frame, on_block);
    } else {
        ZelkTcp_SetTapCallbacks(nullptr, nullptr);
    }
}
