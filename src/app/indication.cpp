#include "app/indication.h"

#include "core/callbacks.h"
#include "core/reader_context.h"
#include "platform/thread.h"
#include "trace/console_output.h"
#include "zelktcp/zelktcp_wire.h"

namespace {

constexpr uint8_t led_mode_mask = 0x60; // bits 5-6 of register 0x63

enum led_mode : uint8_t {
    led_mode_idle_third_5 = 0x00,
    led_mode_idle_third_1 = 0x20,
    led_mode_third_off = 0x40,
};

// LED states the library itself produces.
constexpr uint8_t led_off = 0;
constexpr uint8_t led_on = 1;
constexpr uint8_t led_host_value_replaced = 3; // shown as led_host_value_shown
constexpr uint8_t led_host_value_shown = 4;
constexpr uint8_t led_idle_third = 5;
constexpr uint8_t led_state_mask = (1 << ZELKTCP_LED_STATE_BITS) - 1;
constexpr uint8_t led_lost_first = ZELKTCP_LED_HOST_LOST & led_state_mask;
constexpr uint8_t led_lost_second = ZELKTCP_LED_HOST_LOST >> ZELKTCP_LED_STATE_BITS;

constexpr uint16_t unlimited_first_time = ZELKTCP_LED_TIME_UNLIMITED;
constexpr uint16_t unlimited_second_time = ZELKTCP_LED_TIME_LONGEST;
constexpr uint16_t timed_second_code = ZELKTCP_LED_TIMED_SECOND_CODE;
constexpr uint16_t host_present_display_ms = 3000;

uint8_t third_led_state(bool host_values_zero) {
    switch (working_set.config.led_mode_register & led_mode_mask) {
    case led_mode_idle_third_5: return host_values_zero ? led_idle_third : led_off;
    case led_mode_idle_third_1: return host_values_zero ? led_on : led_off;
    case led_mode_third_off: return led_off;
    default: return led_on; // led_mode 0x60: the third LED is always on
    }
}

uint8_t shown_host_value(uint8_t value) {
    return value == led_host_value_replaced ? led_host_value_shown : value;
}

// The pointer is read for every call and never kept, so each call sees the callbacks as they are then.
void led_call(uint16_t led_code, uint16_t time_ms, uint16_t second_code) {
    if (ZelkTcp_LedCallback on_led = callbacks.on_led) {
        console_gather_flush();
        const application_callback_scope in_callback;
        on_led(current_reader, led_code, time_ms, second_code);
    }
}

} // namespace

void leds_set(uint8_t first, uint8_t second, uint16_t duration) {
    const uint8_t third = third_led_state(first == 0 && second == 0);
    // Whole bytes, unmasked: a host value above 15 spills into the neighbouring LED's bits.
    const auto led_code =
        static_cast<uint16_t>(third << (2 * ZELKTCP_LED_STATE_BITS) |
                              shown_host_value(second) << ZELKTCP_LED_STATE_BITS | shown_host_value(first));
    if (duration != 0) {
        led_call(led_code, duration, timed_second_code);
        return;
    }
    led_call(led_code, unlimited_first_time, timed_second_code);
    led_call(led_code, unlimited_second_time, led_code);
}

void leds_idle() {
    leds_set(0, 0, 0);
}

void indicate_host_present() {
    leds_idle();
    leds_idle();
    leds_set(led_on, led_on, host_present_display_ms);
}

void indicate_host_lost() {
    leds_idle();
    leds_set(led_lost_first, led_lost_second, 0);
}

void buzzer_sound(uint16_t duration_ms) {
    if (ZelkTcp_BuzzerCallback on_buzzer = callbacks.on_buzzer) {
        console_gather_flush();
        const application_callback_scope in_callback;
        on_buzzer(current_reader, duration_ms);
    }
}
