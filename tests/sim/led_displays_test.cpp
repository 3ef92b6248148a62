// The display that holds, from the LED calls the library makes, at chosen times.
#include <gtest/gtest.h>

#include <chrono>

#include "library/led_displays.h"

namespace {

using namespace std::chrono_literals;

const auto start = std::chrono::steady_clock::time_point{} + 1h;

// The library's two calls of a display without time limit.
void add_unlimited(led_history &history, int code, std::chrono::steady_clock::time_point at) {
    led_history_add(history, {code, 0, 0x300}, at);
    led_history_add(history, {code, 0xFFFF, code}, at);
}

TEST(LedDisplays, TimedDisplayHoldsForItsTimeThenTheOneBefore) {
    led_history history;
    led_now now{};
    EXPECT_FALSE(led_history_now(history, start, now)) << "no call yet";
    add_unlimited(history, 0x500, start);
    ASSERT_TRUE(led_history_now(history, start, now));
    EXPECT_EQ(0x500, now.display.code);
    EXPECT_EQ(0, now.left_ms);
    // The host-present display: 3 seconds of 0x011.
    led_history_add(history, {0x011, 3000, 0x300}, start + 10ms);
    struct moment {
        std::chrono::milliseconds after;
        int code;
        int left_ms;
        int next_code;
    };
    const moment moments[] = {
        {10ms, 0x011, 3000, 0x500}, {1210ms, 0x011, 1800, 0x500}, {3009ms, 0x011, 1, 0x500},
        {3010ms, 0x500, 0, -1},     {60000ms, 0x500, 0, -1},
    };
    for (const auto &m : moments) {
        SCOPED_TRACE(m.after.count());
        ASSERT_TRUE(led_history_now(history, start + m.after, now));
        EXPECT_EQ(m.code, now.display.code);
        EXPECT_EQ(m.left_ms, now.left_ms);
        EXPECT_EQ(m.next_code, now.next_code);
    }
    ASSERT_TRUE(led_history_now(history, start + 1s, now));
    EXPECT_EQ(3000, now.display.time_ms) << "the call that set the display, as it came";
    EXPECT_EQ(0x300, now.display.second_code);
}

TEST(LedDisplays, ANewDisplayEndsATimedOne) {
    led_history history;
    add_unlimited(history, 0x500, start);
    led_history_add(history, {0x002, 1000, 0x300}, start);
    add_unlimited(history, 0x001, start + 100ms);
    led_now now{};
    ASSERT_TRUE(led_history_now(history, start + 200ms, now));
    EXPECT_EQ(0x001, now.display.code);
    EXPECT_EQ(0, now.left_ms);
    ASSERT_TRUE(led_history_now(history, start + 2s, now));
    EXPECT_EQ(0x001, now.display.code) << "no longer the base of 0x002";
    // A timed display after a timed one gives way to the display before both.
    led_history_add(history, {0x002, 1000, 0x300}, start + 3s);
    led_history_add(history, {0x020, 1000, 0x300}, start + 3500ms);
    ASSERT_TRUE(led_history_now(history, start + 4s, now));
    EXPECT_EQ(0x020, now.display.code);
    ASSERT_TRUE(led_history_now(history, start + 5s, now));
    EXPECT_EQ(0x001, now.display.code);
}

TEST(LedDisplays, TimedDisplayWithoutOneBefore) {
    led_history history;
    led_history_add(history, {0x011, 1000, 0x300}, start);
    led_now now{};
    ASSERT_TRUE(led_history_now(history, start + 500ms, now));
    EXPECT_EQ(-1, now.next_code) << "what comes after is not known";
    EXPECT_FALSE(led_history_now(history, start + 1s, now));
    // A second code of its own is the display that follows.
    led_history_add(history, {0x011, 1000, 0x022}, start + 2s);
    ASSERT_TRUE(led_history_now(history, start + 2500ms, now));
    EXPECT_EQ(0x022, now.next_code);
    ASSERT_TRUE(led_history_now(history, start + 3s, now));
    EXPECT_EQ(0x022, now.display.code);
    EXPECT_EQ(0, now.left_ms);
}

} // namespace
