// The text of the simulator's own output lines: the callbacks of the library and the status report.
// Each line starts with "sim RDRnn" so that it stands apart from the library's "RDRnn:" lines; with
// `colour` the label is wrapped in terminal colour codes. Every line ends in a line feed.
#pragma once
#include <string>

#include <zelktcp/zelktcp_rdr_simul.h>

// What the callbacks last reported for one reader; -1 where nothing has been reported yet.
struct reader_indication {
    int led_code;
    int buzzer_ms;
};

std::string line_connect(int reader, bool colour);
std::string line_disconnect(int reader, bool colour);

// Splits the LED code into its three 4-bit LED states; times 0 and 65535 are shown as unlimited.
std::string line_led(int reader, int led_code, int time_ms, int second_code, bool colour);

std::string line_buzzer(int reader, int duration_ms, bool colour);

// One reader of the status report: port, connected host address:port, link state name, host presence,
// and the last LED code and buzzer time from `indication`.
std::string line_status(int reader, const ZelkTcp_ReaderStatus &status, const reader_indication &indication);

// Name of a link state as ZelkTcp_GetReaderStatus reports it ("closed" to "secure"), or "state N".
std::string link_state_name(int link_state);
