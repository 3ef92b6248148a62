#include "library/library_feeds.h"

#include <atomic>
#include <string_view>

#include <zelktcp/zelktcp_rdr_simul.h>

#include "library/reader_events.h"
#include "output/sim_output.h"

namespace {

constexpr int followers_most = 4;

// Read on the library's threads, written by one thread at a time; null for a free place.
std::atomic<const feed_follower *> followers[followers_most];

// Hands one feed to every follower that takes it: `member` is the follower's function for it.
template <typename function, typename... arguments>
void hand_on(function feed_follower::*member, arguments... values) {
    for (const auto &place : followers) {
        const feed_follower *follower = place.load(std::memory_order_acquire);
        if (follower != nullptr && follower->*member != nullptr) (follower->*member)(values...);
    }
}

// Any thread, any lock: prints the line through the simulator's output, under the reader whose work wrote
// it (the reader filter then holds for the trace lines, which name no reader), then hands it on.
void on_console_line(int reader, const char *text, int length) {
    if (length <= 0) return;
    const std::string_view line(text, static_cast<size_t>(length));
    output_line(reader >= 0 && reader < ZELKTCP_MAX_READERS ? reader : output_no_reader, line);
    hand_on(&feed_follower::console_line, text, static_cast<size_t>(length));
}

// Library thread, lock held.
void on_frame(int reader, int direction, const unsigned char *frame, int length) {
    hand_on(&feed_follower::frame, reader, direction, frame, length);
}

// Library thread, lock held.
void on_block(int reader, int direction, int block_type, const unsigned char *payload, int length) {
    hand_on(&feed_follower::block, reader, direction, block_type, payload, length);
}

void on_connect(int reader) {
    show_connect(reader);
    hand_on(&feed_follower::connect, reader);
}

void on_disconnect(int reader) {
    show_disconnect(reader);
    hand_on(&feed_follower::disconnect, reader);
}

// Library thread, lock held: the followers get every display, a repeat shown once on standard output too.
void on_led(int reader, int led_code, int time_ms, int second_code) {
    hand_on(&feed_follower::led, reader, led_code, time_ms, second_code);
    show_led(reader, led_code, time_ms, second_code);
}

// Library thread, lock held.
void on_buzzer(int reader, int duration_ms) {
    show_buzzer(reader, duration_ms);
    hand_on(&feed_follower::buzzer, reader, duration_ms);
}

} // namespace

bool feeds_open(bool colour) {
    reader_events_reset(colour);
    return ZelkTcp_SetReaderCallbacks(on_connect, on_disconnect, on_led, on_buzzer) == 1 &&
           ZelkTcp_SetConsoleReaderCallback(on_console_line) == 1;
}

void feeds_follow(const feed_follower &follower) {
    std::atomic<const feed_follower *> *free_place = nullptr;
    for (auto &place : followers) {
        const feed_follower *held = place.load();
        if (held == &follower) return;
        if (held == nullptr && free_place == nullptr) free_place = &place;
    }
    if (free_place == nullptr) return;
    free_place->store(&follower);
    // Set once the follower is in place, so that the first frame already reaches it.
    ZelkTcp_SetTapCallbacks(on_frame, on_block);
}

void feeds_leave(const feed_follower &follower) {
    bool left = false;
    bool any = false;
    for (auto &place : followers) {
        if (place.load() == &follower) {
            place.store(nullptr);
            left = true;
        }
        any = any || place.load() != nullptr;
    }
    if (left && !any) ZelkTcp_SetTapCallbacks(nullptr, nullptr);
}
