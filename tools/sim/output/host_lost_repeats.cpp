#include "output/host_lost_repeats.h"

#include <zelktcp/zelktcp_wire.h>

namespace {

// Unlimited displays: a first call with time 0 and the timed second code, a second with time 65535 and the
// code itself.
constexpr int unlimited_second_time = ZELKTCP_LED_TIME_LONGEST;
constexpr int first_second_code = ZELKTCP_LED_TIMED_SECOND_CODE;
// The first and second LEDs: both off in the idle pattern, 4 and 7 when the host is lost; the third LED
// follows the reader's LED mode.
constexpr int first_two_leds = ZELKTCP_LED_FIRST_TWO_MASK;
constexpr int idle_leds = ZELKTCP_LED_IDLE;
constexpr int host_lost_leds = ZELKTCP_LED_HOST_LOST;

bool unlimited_pair(const led_call &first, const led_call &second, int leds) {
    return (first.led_code & first_two_leds) == leds && first.time_ms == ZELKTCP_LED_TIME_UNLIMITED &&
           first.second_code == first_second_code && second.led_code == first.led_code &&
           second.time_ms == unlimited_second_time && second.second_code == first.led_code;
}

bool is_host_lost(const led_call (&calls)[host_lost_calls]) {
    return unlimited_pair(calls[0], calls[1], idle_leds) &&
           unlimited_pair(calls[2], calls[3], host_lost_leds);
}

void remember(host_lost_repeats &state, const led_call &call) {
    if (state.recent_count == host_lost_calls) {
        for (int i = 1; i < host_lost_calls; ++i)
            state.recent[i - 1] = state.recent[i];
        --state.recent_count;
    }
    state.recent[state.recent_count++] = call;
    if (state.recent_count == host_lost_calls && is_host_lost(state.recent)) {
        state.quiet = true;
        state.held = 0;
        state.repeats = 0;
        for (int i = 0; i < host_lost_calls; ++i)
            state.shown[i] = state.recent[i];
    }
}

// Ends the quiet: the calls held back are shown, and remembered as shown.
void wake(host_lost_repeats &state, led_calls_to_show &show) {
    state.quiet = false;
    show.repeats_left_out = state.repeats;
    state.repeats = 0;
    for (int i = 0; i < state.held; ++i)
        show.calls[show.count++] = state.shown[i];
    const int held = state.held;
    state.held = 0;
    for (int i = 0; i < held; ++i)
        remember(state, state.shown[i]);
}

} // namespace

led_calls_to_show host_lost_step(host_lost_repeats &state, const led_call &call, bool show_repeats) {
    led_calls_to_show show{{}, 0, 0};
    if (state.quiet && !show_repeats && call == state.shown[state.held]) {
        state.held = (state.held + 1) % host_lost_calls;
        if (state.held == 0) ++state.repeats;
        return show;
    }
    if (state.quiet) wake(state, show);
    show.calls[show.count++] = call;
    remember(state, call);
    return show;
}

led_calls_to_show host_lost_rearm(host_lost_repeats &state) {
    led_calls_to_show show{{}, 0, 0};
    if (state.quiet) wake(state, show);
    state.recent_count = 0;
    return show;
}
