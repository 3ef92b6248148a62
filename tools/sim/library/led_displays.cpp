#include "library/led_displays.h"

#include <zelktcp/zelktcp_wire.h>

namespace {

// The second code of a timed display that gives way to the display before it.
constexpr int back_to_before = ZELKTCP_LED_TIMED_SECOND_CODE;
constexpr int time_unlimited = ZELKTCP_LED_TIME_LONGEST;

bool unlimited(const led_display &call) {
    return call.time_ms == ZELKTCP_LED_TIME_UNLIMITED ||
           (call.time_ms == time_unlimited && call.second_code != back_to_before);
}

} // namespace

void led_history_add(led_history &history, const led_display &call,
                     std::chrono::steady_clock::time_point at) {
    history.any = true;
    if (unlimited(call)) {
        history.base_known = true;
        history.base = call;
        history.timed = false;
        return;
    }
    history.timed = true;
    history.timed_display = call;
    history.timed_start = at;
}

bool led_history_now(const led_history &history, std::chrono::steady_clock::time_point at, led_now &now) {
    if (!history.any) return false;
    if (history.timed) {
        const led_display &timed = history.timed_display;
        const auto shown = std::chrono::duration_cast<std::chrono::milliseconds>(at - history.timed_start);
        const bool gives_way_to_before = timed.second_code == back_to_before;
        if (shown.count() < timed.time_ms) {
            now.display = timed;
            now.left_ms = timed.time_ms - static_cast<int>(shown.count());
            now.next_code =
                gives_way_to_before ? (history.base_known ? history.base.code : -1) : timed.second_code;
            return true;
        }
        if (!gives_way_to_before) {
            now = led_now{{timed.second_code, 0, back_to_before}, 0, -1};
            return true;
        }
    }
    if (!history.base_known) return false;
    now = led_now{history.base, 0, -1};
    return true;
}
