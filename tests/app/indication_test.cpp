#include "app/indication.h"

#include "app_fixture.h"

namespace {

using indication_test = app_test;

// Each on_led call below reads "led_code/time/second_code" in hex: an unlimited display is the pair
// "code/0/300 code/FFFF/code", a timed display the single call "code/time/300".
struct led_mode_case {
    const char *name;
    uint8_t register_63;
    const char *idle;
    const char *host_present;
    const char *host_lost;
};

const led_mode_case led_mode_cases[] = {
    {"led_mode 00", 0x00, "500/0/300 500/FFFF/500",
     "500/0/300 500/FFFF/500 500/0/300 500/FFFF/500 11/BB8/300",
     "500/0/300 500/FFFF/500 74/0/300 74/FFFF/74"},
    {"led_mode 20", 0x20, "100/0/300 100/FFFF/100",
     "100/0/300 100/FFFF/100 100/0/300 100/FFFF/100 11/BB8/300",
     "100/0/300 100/FFFF/100 74/0/300 74/FFFF/74"},
    {"led_mode 40", 0x40, "0/0/300 0/FFFF/0", "0/0/300 0/FFFF/0 0/0/300 0/FFFF/0 11/BB8/300",
     "0/0/300 0/FFFF/0 74/0/300 74/FFFF/74"},
    {"led_mode 60", 0x60, "100/0/300 100/FFFF/100",
     "100/0/300 100/FFFF/100 100/0/300 100/FFFF/100 111/BB8/300",
     "100/0/300 100/FFFF/100 174/0/300 174/FFFF/174"},
    {"default 0F is led_mode 00", 0x0F, "500/0/300 500/FFFF/500",
     "500/0/300 500/FFFF/500 500/0/300 500/FFFF/500 11/BB8/300",
     "500/0/300 500/FFFF/500 74/0/300 74/FFFF/74"},
    {"only bits 5-6 count: 9F is led_mode 00", 0x9F, "500/0/300 500/FFFF/500",
     "500/0/300 500/FFFF/500 500/0/300 500/FFFF/500 11/BB8/300",
     "500/0/300 500/FFFF/500 74/0/300 74/FFFF/74"},
    {"only bits 5-6 count: FF is led_mode 60", 0xFF, "100/0/300 100/FFFF/100",
     "100/0/300 100/FFFF/100 100/0/300 100/FFFF/100 111/BB8/300",
     "100/0/300 100/FFFF/100 174/0/300 174/FFFF/174"},
};

TEST_F(indication_test, every_operation_in_every_led_mode_makes_the_listed_on_led_calls) {
    for (const led_mode_case &c : led_mode_cases) {
        SCOPED_TRACE(c.name);
        working_set.config.led_mode_register = c.register_63;
        clear_events();
        leds_idle();
        EXPECT_EQ(led_log(), c.idle) << "leds_idle";
        clear_events();
        indicate_host_present();
        EXPECT_EQ(led_log(), c.host_present) << "indicate_host_present";
        clear_events();
        indicate_host_lost();
        EXPECT_EQ(led_log(), c.host_lost) << "indicate_host_lost";
    }
}

struct leds_set_case {
    const char *name;
    uint8_t register_63;
    uint8_t first, second;
    uint16_t duration;
    const char *calls;
};

const leds_set_case leds_set_cases[] = {
    {"3 becomes 4 in both fields", 0x00, 3, 3, 0, "44/0/300 44/FFFF/44"},
    {"zero values give the idle code", 0x00, 0, 0, 0, "500/0/300 500/FFFF/500"},
    {"timed display is one call", 0x60, 2, 0, 5000, "102/1388/300"},
    {"host value not masked to 4 bits", 0x40, 0x12, 0, 0, "12/0/300 12/FFFF/12"},
    {"a host 3 is not zero: third LED off in mode 00", 0x00, 0, 3, 0, "40/0/300 40/FFFF/40"},
    {"mode 20 with a nonzero value: third LED off", 0x20, 1, 0, 0, "1/0/300 1/FFFF/1"},
    {"mode 60 with nonzero values: third LED on", 0x60, 5, 6, 0, "165/0/300 165/FFFF/165"},
    {"whole bytes overlap the neighbouring fields", 0x00, 0xFF, 0xFF, 1, "FFF/1/300"},
    {"longest timed display", 0x00, 1, 2, 0xFFFF, "21/FFFF/300"},
    {"other values pass unchanged", 0x00, 4, 2, 0, "24/0/300 24/FFFF/24"},
};

TEST_F(indication_test, leds_set_builds_the_code_from_the_host_values_and_led_mode) {
    for (const leds_set_case &c : leds_set_cases) {
        SCOPED_TRACE(c.name);
        working_set.config.led_mode_register = c.register_63;
        clear_events();
        leds_set(c.first, c.second, c.duration);
        EXPECT_EQ(led_log(), c.calls);
    }
}

TEST_F(indication_test, a_register_63_change_takes_effect_at_the_next_operation_only) {
    leds_idle();
    clear_events();
    working_set.config.led_mode_register = 0x40;
    EXPECT_EQ(led_log(), "") << "writing the register re-sends nothing";
    leds_idle();
    EXPECT_EQ(led_log(), "0/0/300 0/FFFF/0");
}

TEST_F(indication_test, without_callbacks_every_operation_completes_silently) {
    callbacks.on_led = nullptr;
    callbacks.on_buzzer = nullptr;
    leds_set(1, 2, 0);
    leds_set(1, 2, 100);
    leds_idle();
    indicate_host_present();
    indicate_host_lost();
    buzzer_sound(500);
    EXPECT_EQ(led_log(), "");
    EXPECT_EQ(buzzer_log(), "");
}

int unsetting_led_calls = 0;

void led_once_then_unset(int, int, int, int) {
    ++unsetting_led_calls;
    callbacks.on_led = nullptr;
}

TEST_F(indication_test, the_led_callback_is_read_anew_before_each_call) {
    unsetting_led_calls = 0;
    callbacks.on_led = led_once_then_unset;
    leds_idle();
    EXPECT_EQ(unsetting_led_calls, 1)
        << "the second call of the unlimited display must see the callback that "
           "the first call removed";
}

TEST_F(indication_test, buzzer_sound_passes_the_duration_and_the_loaded_reader) {
    buzzer_sound(1200);
    buzzer_sound(0);
    EXPECT_EQ(buzzer_log(), "1200 0");
}

} // namespace
