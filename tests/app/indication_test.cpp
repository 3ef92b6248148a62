/*
 * Checks which LED and buzzer callbacks the indication functions make, in what order and with what
 * values. A test sets register 0x63 in the working set, clears the recorded events, runs an
 * operation and compares the log text. Clearing has to come before the operation, since the log
 * would otherwise still hold earlier calls. The last tests replace or remove callbacks to show
 * that they are looked up at the time of each call.
 */
#include "app/indication.h"

#include "app_fixture.h"

namespace {

using indication_test = app_test;

// Each on_led call below reads "led_code/time/second_code" in hex: an unlimited display is the pair
// "code/0/300 code/FFFF/code", a timed display the single call "code/time/300".
struct led_mode_case {
    // The expected logs for one value of register 0x63, one per operation, in the order the test
    // runs them.
    const char *name;
    uint8_t register_63;
    const char *idle;
    const char *host_present;
    const char *host_lost;
};

// Only the mode in bits 5 and 6 matters: 0x9F has both clear and acts as 00, 0xFF has both set and
// acts as 60. Host present gives the idle pair twice and then one timed call of 0xBB8, which is
// 3000. Host lost gives the idle pair once and then an unlimited display. Mode 60 adds 0x100 to
// the codes of both: 11 becomes 111 and 74 becomes 174.
const led_mode_case led_mode_cases[] = {
    {.name = "led_mode 00",
     .register_63 = 0x00,
     .idle = "500/0/300 500/FFFF/500",
     .host_present = "500/0/300 500/FFFF/500 500/0/300 500/FFFF/500 11/BB8/300",
     .host_lost = "500/0/300 500/FFFF/500 74/0/300 74/FFFF/74"},
    {.name = "led_mode 20",
     .register_63 = 0x20,
     .idle = "100/0/300 100/FFFF/100",
     .host_present = "100/0/300 100/FFFF/100 100/0/300 100/FFFF/100 11/BB8/300",
     .host_lost = "100/0/300 100/FFFF/100 74/0/300 74/FFFF/74"},
    {.name = "led_mode 40",
     .register_63 = 0x40,
     .idle = "0/0/300 0/FFFF/0",
     .host_present = "0/0/300 0/FFFF/0 0/0/300 0/FFFF/0 11/BB8/300",
     .host_lost = "0/0/300 0/FFFF/0 74/0/300 74/FFFF/74"},
    {.name = "led_mode 60",
     .register_63 = 0x60,
     .idle = "100/0/300 100/FFFF/100",
     .host_present = "100/0/300 100/FFFF/100 100/0/300 100/FFFF/100 111/BB8/300",
     .host_lost = "100/0/300 100/FFFF/100 174/0/300 174/FFFF/174"},
    {.name = "default 0F is led_mode 00",
     .register_63 = 0x0F,
     .idle = "500/0/300 500/FFFF/500",
     .host_present = "500/0/300 500/FFFF/500 500/0/300 500/FFFF/500 11/BB8/300",
     .host_lost = "500/0/300 500/FFFF/500 74/0/300 74/FFFF/74"},
    {.name = "only bits 5-6 count: 9F is led_mode 00",
     .register_63 = 0x9F,
     .idle = "500/0/300 500/FFFF/500",
     .host_present = "500/0/300 500/FFFF/500 500/0/300 500/FFFF/500 11/BB8/300",
     .host_lost = "500/0/300 500/FFFF/500 74/0/300 74/FFFF/74"},
    {.name = "only bits 5-6 count: FF is led_mode 60",
     .register_63 = 0xFF,
     .idle = "100/0/300 100/FFFF/100",
     .host_present = "100/0/300 100/FFFF/100 100/0/300 100/FFFF/100 111/BB8/300",
     .host_lost = "100/0/300 100/FFFF/100 174/0/300 174/FFFF/174"},
};

// The operations run one after another on the same working set, and the log is cleared between
// them, so each expected text holds the calls of one operation.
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

// Arguments of one leds_set call and the calls it must make. A duration of 0 asks for an unlimited
// display, any other value for a timed one.
struct leds_set_case {
    const char *name;
    uint8_t register_63;
    uint8_t first, second;
    uint16_t duration;
    const char *calls;
};

// The code is first | second << 4 | a third digit, after a 3 in either value has become 4. The
// third digit is 5 in mode 00 and 1 in mode 20, but only if both values are zero, otherwise 0; it
// is 0 in mode 40 and 1 in mode 60 regardless. So 5 and 6 in mode 60 give 165. Bytes are not
// masked: FF | FF0 gives FFF. A timed FFFF differs from the second call of an unlimited display
// only in its last value, 300 instead of the code.
const leds_set_case leds_set_cases[] = {
    {.name = "3 becomes 4 in both fields",
     .register_63 = 0x00,
     .first = 3,
     .second = 3,
     .duration = 0,
     .calls = "44/0/300 44/FFFF/44"},
    {.name = "zero values give the idle code",
     .register_63 = 0x00,
     .first = 0,
     .second = 0,
     .duration = 0,
     .calls = "500/0/300 500/FFFF/500"},
    {.name = "timed display is one call",
     .register_63 = 0x60,
     .first = 2,
     .second = 0,
     .duration = 5000,
     .calls = "102/1388/300"},
    {.name = "host value not masked to 4 bits",
     .register_63 = 0x40,
     .first = 0x12,
     .second = 0,
     .duration = 0,
     .calls = "12/0/300 12/FFFF/12"},
    {.name = "a host 3 is not zero: third LED off in mode 00",
     .register_63 = 0x00,
     .first = 0,
     .second = 3,
     .duration = 0,
     .calls = "40/0/300 40/FFFF/40"},
    {.name = "mode 20 with a nonzero value: third LED off",
     .register_63 = 0x20,
     .first = 1,
     .second = 0,
     .duration = 0,
     .calls = "1/0/300 1/FFFF/1"},
    {.name = "mode 60 with nonzero values: third LED on",
     .register_63 = 0x60,
     .first = 5,
     .second = 6,
     .duration = 0,
     .calls = "165/0/300 165/FFFF/165"},
    {.name = "whole bytes overlap the neighbouring fields",
     .register_63 = 0x00,
     .first = 0xFF,
     .second = 0xFF,
     .duration = 1,
     .calls = "FFF/1/300"},
    {.name = "longest timed display",
     .register_63 = 0x00,
     .first = 1,
     .second = 2,
     .duration = 0xFFFF,
     .calls = "21/FFFF/300"},
    {.name = "other values pass unchanged",
     .register_63 = 0x00,
     .first = 4,
     .second = 2,
     .duration = 0,
     .calls = "24/0/300 24/FFFF/24"},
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

// The mode is read when an operation runs, so code that changes the register and wants the LEDs to
// follow has to call an operation itself.
TEST_F(indication_test, a_register_63_change_takes_effect_at_the_next_operation_only) {
    leds_idle();
    clear_events();
    working_set.config.led_mode_register = 0x40;
    EXPECT_EQ(led_log(), "") << "writing the register re-sends nothing";
    leds_idle();
    EXPECT_EQ(led_log(), "0/0/300 0/FFFF/0");
}

// Both callbacks are optional. The duration 0 and the duration 100 are both tried because they
// take different paths, two calls and one call.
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

// Lives outside the test because the callback is a plain function pointer and cannot capture.
int unsetting_led_calls = 0;

// Removes itself while it is being called, as a host program may do from inside its own callback.
void led_once_then_unset(int, int, int, int) {
    ++unsetting_led_calls;
    callbacks.on_led = nullptr;
}

TEST_F(indication_test, the_led_callback_is_read_anew_before_each_call) {
    // Reset here so that repeated runs in one process start from zero.
    unsetting_led_calls = 0;
    callbacks.on_led = led_once_then_unset;
    leds_idle();
    // An unlimited display makes two calls. An implementation that kept the pointer in a local
    // variable would count 2 here.
    EXPECT_EQ(unsetting_led_calls, 1)
        << "the second call of the unlimited display must see the callback that "
           "the first call removed";
}

// A duration of 0 is passed on like any other and not swallowed.
TEST_F(indication_test, buzzer_sound_passes_the_duration_and_the_loaded_reader) {
    buzzer_sound(1200);
    buzzer_sound(0);
    EXPECT_EQ(buzzer_log(), "1200 0");
}

} // namespace
