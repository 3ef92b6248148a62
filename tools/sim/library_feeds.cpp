#include "library_feeds.h"

#include <atomic>
#include <string_view>

#include <zelktcp/zelktcp_rdr_simul.h>

#include "capture_taps.h"
#include "event_hub.h"
#include "sim_output.h"

namespace {

constexpr int follower_count = 2;

// Read on the library's threads, written by one thread at a time.
std::atomic<bool> following[follower_count];

bool follows(feed_follower follower) {
    return following[static_cast<int>(follower)].load(std::memory_order_relaxed);
}

// Any thread, any lock: prints the line through the simulator's output, under the reader whose work wrote
// it (the reader filter then holds for the trace lines, which name no reader), then hands it on.
void on_console_line(int reader, const char *text, int length) {
    if (length <= 0) return;
    const std::string_view line(text, static_cast<size_t>(length));
    output_line(reader >= 0 && reader < ZELKTCP_MAX_READERS ? reader : output_no_reader, line);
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

bool feeds_open() {
    return ZelkTcp_SetConsoleReaderCallback(on_console_line) == 1;
}

void feeds_follow(feed_follower follower, bool on) {
    following[static_cast<int>(follower)].store(on);
    bool any = false;
    for (const auto &flag : following)
        any = any || flag.load();
    // Set after the flag when turning on, so the first frame already reaches the follower; a follower
    // turned off ignores what is still in flight.
    if (any) {
        ZelkTcp_SetTapCallbacks(on_frame, on_block);
    } else {
        ZelkTcp_SetTapCallbacks(nullptr, nullptr);
    }
}
