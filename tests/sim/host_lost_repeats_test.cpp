// The host-lost indication of a reader without a host: shown once, its repeats with nothing new in between
// left out and counted, the count given and the indication shown again after anything new, with nothing
// of another indication lost.
#include <gtest/gtest.h>

#include <vector>

#include "output/host_lost_repeats.h"

namespace {

// The calls of each indication in LED mode 0 (and the third LED on in mode 0x60).
const std::vector<led_call> host_lost = {
    {0x500, 0, 0x300}, {0x500, 0xFFFF, 0x500}, {0x074, 0, 0x300}, {0x074, 0xFFFF, 0x074}};
const std::vector<led_call> host_lost_mode_60 = {
    {0x100, 0, 0x300}, {0x100, 0xFFFF, 0x100}, {0x174, 0, 0x300}, {0x174, 0xFFFF, 0x174}};
const std::vector<led_call> host_present = {{0x500, 0, 0x300},
                                            {0x500, 0xFFFF, 0x500},
                                            {0x500, 0, 0x300},
                                            {0x500, 0xFFFF, 0x500},
                                            {0x011, 3000, 0x300}};
const std::vector<led_call> host_led = {{0x032, 0, 0x300}, {0x032, 0xFFFF, 0x032}};

// Stands for the count of repeats left out, given before the calls shown with it.
led_call left_out(int repeats) {
    return {-1, repeats, -1};
}

struct step {
    enum { calls, rearm, every } kind; // every: each repeat is shown from then on
    std::vector<led_call> given;       // for calls
};

std::vector<led_call> run(host_lost_repeats &state, const std::vector<step> &steps, bool show_repeats) {
    std::vector<led_call> shown;
    for (const auto &each : steps) {
        auto take = [&shown](const led_calls_to_show &show) {
            if (show.repeats_left_out > 0) shown.push_back(left_out(show.repeats_left_out));
            for (int i = 0; i < show.count; ++i)
                shown.push_back(show.calls[i]);
        };
        if (each.kind == step::rearm) {
            take(host_lost_rearm(state));
            continue;
        }
        if (each.kind == step::every) {
            show_repeats = true;
            continue;
        }
        for (const auto &call : each.given)
            take(host_lost_step(state, call, show_repeats));
    }
    return shown;
}

std::vector<led_call> joined(std::initializer_list<std::vector<led_call>> parts) {
    std::vector<led_call> all;
    for (const auto &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(host_lost_repeats_test, a_repeat_with_nothing_new_is_left_out_and_anything_new_shows_it_again) {
    struct repeat_case {
        const char *name;
        std::vector<step> steps;
        bool show_repeats;
        std::vector<led_call> shown;
        int repeats_after; // left out and not yet given
    };
    const step lost{step::calls, host_lost};
    const step rearm{step::rearm, {}};
    const step every{step::every, {}};
    const repeat_case cases[] = {
        {"repeats left out", {lost, lost, lost}, false, host_lost, 2},
        {"every repeat at detail 3", {lost, lost}, true, joined({host_lost, host_lost}), 0},
        {"LED mode 0x60",
         {{step::calls, host_lost_mode_60}, {step::calls, host_lost_mode_60}},
         false,
         host_lost_mode_60,
         1},
        {"a connection in between",
         {lost, lost, rearm, lost, lost},
         false,
         joined({host_lost, {left_out(1)}, host_lost}),
         1},
        {"two repeats, then a connection",
         {lost, lost, lost, rearm},
         false,
         joined({host_lost, {left_out(2)}}),
         0},
        {"every repeat asked for after two were left out",
         {lost, lost, lost, every, lost},
         false,
         joined({host_lost, {left_out(2)}, host_lost}),
         0},
        {"another LED display in between",
         {lost, {step::calls, host_led}, lost, lost},
         false,
         joined({host_lost, host_led, host_lost}),
         1},
        // The host-present indication starts with the idle pair that a repeat would start with: the pair
        // held back comes out when the next call shows it is no repeat.
        {"a host becoming present",
         {lost, lost, {step::calls, host_present}, lost},
         false,
         joined({host_lost, {left_out(1)}, host_present, host_lost}),
         0},
        {"a connection in the middle of a repeat",
         {lost,
          {step::calls, {host_lost[0], host_lost[1]}},
          rearm,
          {step::calls, {host_lost[2], host_lost[3]}}},
         false,
         joined({host_lost, host_lost}),
         0},
        {"nothing but idle",
         {{step::calls, host_led}, {step::calls, host_led}},
         false,
         joined({host_led, host_led}),
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        host_lost_repeats state;
        const std::vector<led_call> shown = run(state, c.steps, c.show_repeats);
        EXPECT_EQ(c.repeats_after, state.repeats);
        ASSERT_EQ(c.shown.size(), shown.size());
        for (size_t i = 0; i < shown.size(); ++i) {
            EXPECT_EQ(c.shown[i].led_code, shown[i].led_code) << "call " << i;
            EXPECT_EQ(c.shown[i].time_ms, shown[i].time_ms) << "call " << i;
            EXPECT_EQ(c.shown[i].second_code, shown[i].second_code) << "call " << i;
        }
    }
}

} // namespace
