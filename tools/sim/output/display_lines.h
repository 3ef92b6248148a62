// The text of the simulator's own output lines: the callbacks of the library and the status report.
// Each line starts with "sim RDRnn" so that it stands apart from the library's "RDRnn:" lines; with
// `colour` the label is wrapped in terminal colour codes. Every line ends in a line feed.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include <zelktcp/zelktcp_rdr_simul.h>

// Room for the widest callback line: an LED line with colour codes and the widest numbers an int gives, 118
// characters.
constexpr size_t display_line_capacity = 160;

// One callback line, formatted in place. The callbacks run on the library's threads, and a thread that
// calls malloc gets an arena of 64 MiB of address space of its own, so their lines never use the heap.
// Invariant: `text` holds `length` characters and a terminating NUL; length < display_line_capacity.
struct display_line {
    char text[display_line_capacity];
    size_t length;

    [[nodiscard]] std::string_view view() const { return {text, length}; }
};

// What the callbacks last reported for one reader; -1 where nothing has been reported yet.
// `repeats_left_out` counts the repeats of the host-lost indication not shown since it was.
struct reader_indication {
    int led_code;
    int buzzer_ms;
    int repeats_left_out;
};

display_line line_connect(int reader, bool colour);
display_line line_disconnect(int reader, bool colour);

// Splits the LED code into its three 4-bit LED states; times 0 and 65535 are shown as unlimited.
display_line line_led(int reader, int led_code, int time_ms, int second_code, bool colour);

display_line line_buzzer(int reader, int duration_ms, bool colour);

// "sim RDRnn led host-lost indication repeated 6 times (not shown)": the repeats left out, once something
// new shows.
display_line line_host_lost_repeats(int reader, int repeats, bool colour);

// What the simulator itself has set on one reader: the faults added and not cleared, and busy.
struct reader_controls {
    int faults;
    bool busy;
};

// One reader of the status report: port, connected host address:port, link state name, host presence,
// the faults and busy from `controls`, and the last LED code (with the host-lost repeats left out, when
// there are any) and buzzer time from `indication`. The fields
// before the LEDs have fixed widths, so that the lines of many readers form columns. Written by the
// console's thread, which may use the heap.
std::string line_status(int reader, const ZelkTcp_ReaderStatus &status, const reader_controls &controls,
                        const reader_indication &indication);

// Name of a link state as ZelkTcp_GetReaderStatus reports it ("closed" to "secure"), or "state N".
std::string link_state_name(int link_state);
