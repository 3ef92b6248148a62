/*
 * Builds the simulator's output lines as strings and leaves the printing to the caller. The event
 * lines start with label, which adds the colour codes when asked, and append their values
 * uncoloured; the status line is built without colour from a status record and the last reported
 * indications. Both show LED codes through led_states, so they read the same.
 */
#include "display_lines.h"

#include <cstdio>
#include <iterator>

namespace {

const char colour_connect[] = "\033[32m";
const char colour_disconnect[] = "\033[31m";
const char colour_led[] = "\033[36m";
const char colour_buzzer[] = "\033[33m";
const char colour_reset[] = "\033[0m";

// Both 0 (first call) and 65535 (second call) mark a display without time limit.
constexpr int led_time_unlimited_first = 0;
constexpr int led_time_unlimited_second = 0xFFFF;
constexpr int led_timed_second_code = 0x300;

// Indexed by the link state's number, so the order matters: 0 is closed, 5 is secure.
const char *const link_state_names[] = {"closed",        "announced", "challenged",
                                        "authenticated", "plain",     "secure"};

std::string label(int reader, const char *what, const char *colour, bool use_colour) {
    char text[32];
    std::snprintf(text, sizeof text, "sim RDR%02d %s", reader, what);
    if (!use_colour) return text;
    // The reset follows the label at once, so values appended later keep the terminal's own
    // colour.
    return std::string(colour) + text + colour_reset;
}

std::string led_states(int led_code) {
    char text[48];
    // Each LED has four bits, led1 the lowest: 0x231 gives led1 1, led2 3, led3 2.
    std::snprintf(text, sizeof text, "0x%03X (led1 %d, led2 %d, led3 %d)", static_cast<unsigned>(led_code),
                  led_code & 0x0F, (led_code >> 4) & 0x0F, (led_code >> 8) & 0x0F);
    return text;
}

// A timed display of the longest time also passes 65535, but with the timed second code 0x300.
std::string led_time(int time_ms, int second_code) {
    // Time 0 is unlimited whatever the second code. 65535 depends on it: with 0x300 it prints "for
    // 65535 ms", with another code "unlimited (time 65535)".
    const bool unlimited = time_ms == led_time_unlimited_first ||
                           (time_ms == led_time_unlimited_second && second_code != led_timed_second_code);
    if (unlimited) return "unlimited (time " + std::to_string(time_ms) + ")";
    return "for " + std::to_string(time_ms) + " ms";
}

} // namespace

std::string line_connect(int reader, bool colour) {
    return label(reader, "host connected", colour_connect, colour) + "\n";
}

std::string line_disconnect(int reader, bool colour) {
    return label(reader, "host disconnected", colour_disconnect, colour) + "\n";
}

std::string line_led(int reader, int led_code, int time_ms, int second_code, bool colour) {
    char second[16];
    std::snprintf(second, sizeof second, "0x%03X", static_cast<unsigned>(second_code));
    return label(reader, "led", colour_led, colour) + " " + led_states(led_code) + " " +
           led_time(time_ms, second_code) + ", second code " + second + "\n";
}

std::string line_buzzer(int reader, int duration_ms, bool colour) {
    return label(reader, "buzzer", colour_buzzer, colour) + " " + std::to_string(duration_ms) + " ms\n";
}

std::string link_state_name(int link_state) {
    // Both ends are checked before indexing, so a number outside the table, such as 6, prints as
    // "state 6".
    if (link_state >= 0 && link_state < static_cast<int>(std::size(link_state_names)))
        return link_state_names[link_state];
    return "state " + std::to_string(link_state);
}

std::string line_status(int reader, const ZelkTcp_ReaderStatus &status, const reader_indication &indication) {
    char head[96];
    std::snprintf(head, sizeof head, "sim RDR%02d port %u host ", reader, static_cast<unsigned>(status.port));
    std::string line = head;
    if (status.connected != 0) {
        char host[32];
        std::snprintf(host, sizeof host, "%u.%u.%u.%u:%u", status.client_address[0], status.client_address[1],
                      status.client_address[2], status.client_address[3],
                      static_cast<unsigned>(status.client_port));
        line += host;
    } else {
        line += "none";
    }
    line += " link " + link_state_name(status.link_state);
    line += status.host_present != 0 ? " present yes" : " present no";
    line += " led ";
    // Only a negative code means nothing was reported; code 0 is a real one and prints as 0x000
    // with its LED states. The buzzer time below follows the same rule, 0 giving "0 ms".
    line += indication.led_code < 0 ? "none" : led_states(indication.led_code);
    line += " buzzer ";
    line += indication.buzzer_ms < 0 ? "none" : std::to_string(indication.buzzer_ms) + " ms";
    return line + "\n";
}
