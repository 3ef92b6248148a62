// The simulator's output lines for the callbacks and the status report.
#include <gtest/gtest.h>

#include <climits>

#include "output/display_lines.h"

namespace {

// Checks the simulator's output by comparing finished text, blanks, colour codes and line end
// included, so a change of wording or column width fails here. Plain numbers go into the
// formatters, either from a table row or straight from a test. The callback lines come back as
// objects whose text is read with view(), while line_status gives text that is also searched for
// the position of a part. The tests share no state and can run in any order.
struct led_line_case {
    const char *name;
    // The low three hex digits of led_code are the states of led1, led2 and led3, lowest digit
    // first: 0x174 gives 4, 7 and 1.
    int reader, led_code, time_ms, second_code;
    const char *line;
};

TEST(display_lines_test, led_code_is_split_into_its_three_states) {
    // The time alone does not decide the wording. Time 0 is unlimited, and 0xFFFF is unlimited
    // only in the row whose second code repeats the LED code (0x074 and 0x074); with second code
    // 0x300 the same 0xFFFF is a real 65535 ms.
    const led_line_case cases[] = {
        {.name = "timed",
         .reader = 3,
         .led_code = 0x174,
         .time_ms = 3000,
         .second_code = 0x300,
         .line = "sim RDR03 led 0x174 (led1 4, led2 7, led3 1) for 3000 ms, second code 0x300\n"},
        {.name = "unlimited, first call",
         .reader = 0,
         .led_code = 0x500,
         .time_ms = 0,
         .second_code = 0x300,
         .line = "sim RDR00 led 0x500 (led1 0, led2 0, led3 5) unlimited (time 0), second code 0x300\n"},
        {.name = "unlimited, second call",
         .reader = 63,
         .led_code = 0x074,
         .time_ms = 0xFFFF,
         .second_code = 0x074,
         .line = "sim RDR63 led 0x074 (led1 4, led2 7, led3 0) unlimited (time 65535), second code 0x074\n"},
        {.name = "timed, longest time",
         .reader = 2,
         .led_code = 0x102,
         .time_ms = 0xFFFF,
         .second_code = 0x300,
         .line = "sim RDR02 led 0x102 (led1 2, led2 0, led3 1) for 65535 ms, second code 0x300\n"},
        {.name = "host value above 15 spills over",
         .reader = 1,
         .led_code = 0x012,
         .time_ms = 1,
         .second_code = 0x300,
         .line = "sim RDR01 led 0x012 (led1 2, led2 1, led3 0) for 1 ms, second code 0x300\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The last argument turns colour off. The returned object is a temporary that lives until
        // the comparison is done, so view() must not be kept beyond this statement.
        EXPECT_EQ(c.line, line_led(c.reader, c.led_code, c.time_ms, c.second_code, false).view());
    }
}

TEST(display_lines_test, repeats_left_out_are_counted_in_words) {
    // A count of 1 is worded "once", while larger counts are a number followed by "times".
    EXPECT_EQ("sim RDR00 led host-lost indication repeated once (not shown)\n",
              line_host_lost_repeats(0, 1, false).view());
    EXPECT_EQ("\033[36msim RDR63 led\033[0m host-lost indication repeated 2147483647 times (not shown)\n",
              line_host_lost_repeats(63, INT_MAX, true).view());
}

TEST(display_lines_test, colour_only_when_asked) {
    EXPECT_EQ("sim RDR02 buzzer 200 ms\n", line_buzzer(2, 200, false).view());
    // The colour ends before the figures: the reset code stands right after the event's name.
    EXPECT_EQ("\033[33msim RDR02 buzzer\033[0m 200 ms\n", line_buzzer(2, 200, true).view());
    EXPECT_EQ("sim RDR10 host connected\n", line_connect(10, false).view());
    // Nothing follows the event here, so the colour covers all of the text and the reset comes
    // just before the line end.
    EXPECT_EQ("\033[31msim RDR10 host disconnected\033[0m\n", line_disconnect(10, true).view());
}

// The lines are formatted into fixed buffers: the widest numbers an int gives still make a whole line.
TEST(display_lines_test, widest_numbers_fit_whole) {
    // The longest decimal an int can give, 11 characters with its sign. In hex it is 0x80000000,
    // whose low three digits are 0, hence the three LED states of 0 below.
    const int widest = INT_MIN;
    EXPECT_EQ("\033[36msim RDR-2147483648 led\033[0m 0x80000000 (led1 0, led2 0, led3 0) for -2147483648 ms, "
              "second code 0x80000000\n",
              line_led(widest, widest, widest, widest, true).view());
    // With all bits of -1 set, each LED digit is 15. Time 0xFFFF and equal codes select the longer
    // "unlimited" wording, which has to fit in the buffer together with the colour codes.
    EXPECT_EQ("\033[36msim RDR-2147483648 led\033[0m 0xFFFFFFFF (led1 15, led2 15, led3 15) unlimited (time "
              "65535), second code 0xFFFFFFFF\n",
              line_led(widest, -1, 0xFFFF, -1, true).view());
    EXPECT_EQ("\033[33msim RDR-2147483648 buzzer\033[0m -2147483648 ms\n",
              line_buzzer(widest, widest, true).view());
    EXPECT_EQ("\033[31msim RDR-2147483648 host disconnected\033[0m\n", line_disconnect(widest, true).view());
}

TEST(display_lines_test, status_shows_host_link_and_last_indication) {
    // The braces zero every field, so address bytes 1 and 2, not set below, give the middle of
    // 127.0.0.1.
    ZelkTcp_ReaderStatus connected{};
    connected.port = 4001;
    connected.connected = 1;
    connected.client_address[0] = 127;
    connected.client_address[3] = 1;
    connected.client_port = 50123;
    connected.link_state = 5;
    connected.host_present = 1;
    // The controls give the fault count and the busy flag; the indication gives the LED code, the
    // buzzer time and the repeats left out.
    EXPECT_EQ("sim RDR00 port  4001 host 127.0.0.1:50123       link secure        host-present yes faults 2 "
              "busy yes led 0x011 (led1 1, led2 1, led3 0) buzzer 700 ms\n",
              line_status(0, connected, reader_controls{2, true}, reader_indication{0x011, 700, 0}));
    ZelkTcp_ReaderStatus idle{};
    idle.port = 4002;
    // A zeroed status reads as no host and a closed link, and -1 as LED code or buzzer time prints
    // "none".
    EXPECT_EQ("sim RDR01 port  4002 host none                  link closed        host-present no  faults 0 "
              "busy no  led none buzzer none\n",
              line_status(1, idle, reader_controls{0, false}, reader_indication{-1, -1, 0}));
    // The widest host and link state keep the columns: the LEDs start where they start for the others.
    ZelkTcp_ReaderStatus widest = connected;
    // Four times 255 with port 65535 makes 21 characters, the longest address and port there can
    // be; link state 3 has the longest name.
    widest.client_address[0] = widest.client_address[1] = widest.client_address[2] =
        widest.client_address[3] = 255;
    widest.client_port = 65535;
    widest.link_state = 3;
    const std::string wide = line_status(63, widest, reader_controls{8, false}, reader_indication{-1, -1, 0});
    EXPECT_EQ("sim RDR63 port  4001 host 255.255.255.255:65535 link authenticated host-present yes faults 8 "
              "busy no  led none buzzer none\n",
              wide);
    // Both readers are not busy, so a different position can only come from the host or link
    // columns growing.
    EXPECT_EQ(line_status(1, idle, reader_controls{0, false}, reader_indication{-1, -1, 0}).find(" led "),
              wide.find(" led "));
    // A reader without a host whose host-lost indication was left out of the output since it was shown.
    EXPECT_EQ("sim RDR01 port  4002 host none                  link closed        host-present no  faults 0 "
              "busy no  led 0x074 (led1 4, led2 7, led3 0) repeated 6 times buzzer none\n",
              line_status(1, idle, reader_controls{0, false}, reader_indication{0x074, -1, 6}));
    // Only the end of the line matters here: one repeat is worded "once", as in the callback line.
    EXPECT_NE(std::string::npos,
              line_status(1, idle, reader_controls{0, false}, reader_indication{0x074, -1, 1})
                  .find(" led 0x074 (led1 4, led2 7, led3 0) repeated once buzzer none\n"));
}

TEST(display_lines_test, link_states_have_names) {
    // The index is the link state's number. State 6 has no name of its own and is answered with
    // its number.
    const char *const names[] = {"closed", "announced", "challenged", "authenticated",
                                 "plain",  "secure",    "state 6"};
    for (int state = 0; state < 7; ++state)
        EXPECT_EQ(names[state], link_state_name(state));
}

} // namespace
