#include "output/display_lines.h"

#include <cstdarg>
#include <cstdio>
#include <iterator>

#include <zelktcp/zelktcp_wire.h>

namespace {

const char colour_connect[] = "\033[32m";
const char colour_disconnect[] = "\033[31m";
const char colour_led[] = "\033[36m";
const char colour_buzzer[] = "\033[33m";
const char colour_reset[] = "\033[0m";

// Both 0 (first call) and 65535 (second call) mark a display without time limit.
constexpr int led_time_unlimited_first = ZELKTCP_LED_TIME_UNLIMITED;
constexpr int led_time_unlimited_second = ZELKTCP_LED_TIME_LONGEST;
constexpr int led_timed_second_code = ZELKTCP_LED_TIMED_SECOND_CODE;
constexpr int led_state_bits = ZELKTCP_LED_STATE_BITS;
constexpr int led_state_mask = (1 << led_state_bits) - 1;

const char *const link_state_names[] = ZELKTCP_LINK_STATE_NAMES;

// Adds printf output to the line; what does not fit is cut, and the line stays terminated.
void append(display_line &line, const char *format, ...) __attribute__((format(printf, 2, 3)));
void append(display_line &line, const char *format, ...) {
    const size_t room = display_line_capacity - line.length;
    va_list arguments;
    va_start(arguments, format);
    const int written = std::vsnprintf(line.text + line.length, room, format, arguments);
    va_end(arguments);
    if (written < 0) return;
    line.length += static_cast<size_t>(written) < room ? static_cast<size_t>(written) : room - 1;
}

display_line label(int reader, const char *what, const char *colour, bool use_colour) {
    display_line line{};
    append(line, "%ssim RDR%02d %s%s", use_colour ? colour : "", reader, what,
           use_colour ? colour_reset : "");
    return line;
}

void append_led_states(display_line &line, int led_code) {
    append(line, "0x%03X (led1 %d, led2 %d, led3 %d)", static_cast<unsigned>(led_code),
           led_code & led_state_mask, (led_code >> led_state_bits) & led_state_mask,
           (led_code >> (2 * led_state_bits)) & led_state_mask);
}

// A timed display of the longest time also passes 65535, but with the timed second code 0x300.
void append_led_time(display_line &line, int time_ms, int second_code) {
    const bool unlimited = time_ms == led_time_unlimited_first ||
                           (time_ms == led_time_unlimited_second && second_code != led_timed_second_code);
    if (unlimited) {
        append(line, "unlimited (time %d)", time_ms);
    } else {
        append(line, "for %d ms", time_ms);
    }
}

} // namespace

display_line line_connect(int reader, bool colour) {
    display_line line = label(reader, "host connected", colour_connect, colour);
    append(line, "\n");
    return line;
}

display_line line_disconnect(int reader, bool colour) {
    display_line line = label(reader, "host disconnected", colour_disconnect, colour);
    append(line, "\n");
    return line;
}

display_line line_led(int reader, int led_code, int time_ms, int second_code, bool colour) {
    display_line line = label(reader, "led", colour_led, colour);
    append(line, " ");
    append_led_states(line, led_code);
    append(line, " ");
    append_led_time(line, time_ms, second_code);
    append(line, ", second code 0x%03X\n", static_cast<unsigned>(second_code));
    return line;
}

display_line line_buzzer(int reader, int duration_ms, bool colour) {
    display_line line = label(reader, "buzzer", colour_buzzer, colour);
    append(line, " %d ms\n", duration_ms);
    return line;
}

display_line line_host_lost_repeats(int reader, int repeats, bool colour) {
    display_line line = label(reader, "led", colour_led, colour);
    if (repeats == 1) {
        append(line, " host-lost indication repeated once (not shown)\n");
    } else {
        append(line, " host-lost indication repeated %d times (not shown)\n", repeats);
    }
    return line;
}

std::string link_state_name(int link_state) {
    if (link_state >= 0 && link_state < static_cast<int>(std::size(link_state_names)))
        return link_state_names[link_state];
    return "state " + std::to_string(link_state);
}

std::string line_status(int reader, const ZelkTcp_ReaderStatus &status, const reader_controls &controls,
                        const reader_indication &indication) {
    char host[32] = "none";
    if (status.connected != 0) {
        std::snprintf(host, sizeof host, "%u.%u.%u.%u:%u", status.client_address[0], status.client_address[1],
                      status.client_address[2], status.client_address[3],
                      static_cast<unsigned>(status.client_port));
    }
    // Widths: a port's 5 digits, "255.255.255.255:65535", "authenticated".
    char head[128];
    std::snprintf(head, sizeof head,
                  "sim RDR%02d port %5u host %-21s link %-13s host-present %-3s faults %d busy %-3s", reader,
                  static_cast<unsigned>(status.port), host, link_state_name(status.link_state).c_str(),
                  status.host_present != 0 ? "yes" : "no", controls.faults, controls.busy ? "yes" : "no");
    std::string line = head;
    line += " led ";
    if (indication.led_code < 0) {
        line += "none";
    } else {
        display_line states{};
        append_led_states(states, indication.led_code);
        line += states.view();
        if (indication.repeats_left_out == 1) line += " repeated once";
        if (indication.repeats_left_out > 1)
            line += " repeated " + std::to_string(indication.repeats_left_out) + " times";
    }
    line += " buzzer ";
    line += indication.buzzer_ms < 0 ? "none" : std::to_string(indication.buzzer_ms) + " ms";
    return line + "\n";
}
