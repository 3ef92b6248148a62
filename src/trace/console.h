// Console and trace output on standard output. Each thread puts its line together and hands it over whole
// at its end (trace/console_output.h): lines of different threads never mix, and each goes out at once,
// flushed, while standard output takes it, so it can be watched live.
#pragma once
#include <atomic>
#include <cstdint>

#include "zelktcp/zelktcp_rdr_simul.h"

// Switches of the gated trace lines.
extern uint16_t trace_flags;
constexpr uint16_t trace_application = 0x0002; // TLV command trace
constexpr uint16_t trace_link = 0x0004;        // connection, link, authentication, secure messaging

// How much the console writes, from any thread: every line; every line but those that show bytes received
// or sent (frames, TLV values, nonces, MACs, the clear text of secured blocks), which suits a shared log;
// nothing at all.
constexpr int trace_detail_all = 2;
constexpr int trace_detail_no_bytes = 1;
constexpr int trace_detail_none = 0;
extern std::atomic<int> trace_detail;

// Where lines go instead of standard output: one whole line with its line end per call, on the thread that
// wrote it, often with the library lock held. One callback at a time, of either kind: each call replaces
// what the other set, and null sends the lines to standard output again.
void console_route_lines(ZelkTcp_ConsoleCallback on_line);
void console_route_reader_lines(ZelkTcp_ConsoleReaderCallback on_line);

// The reader of the lines a thread writes: the reader whose context it runs, or whose connections it
// serves; console_no_reader for the lines of none.
constexpr int console_no_reader = -1;

// Makes `reader` the reader of the calling thread's lines from now on; the one it was before.
int console_reader_swap(int reader);

// The calling thread writes the lines of `reader` for the lifetime of the scope.
struct console_reader_scope {
    int outer;
    explicit console_reader_scope(int reader) : outer(console_reader_swap(reader)) {}
    ~console_reader_scope() { console_reader_swap(outer); }
    console_reader_scope(const console_reader_scope &) = delete;
    console_reader_scope &operator=(const console_reader_scope &) = delete;
};

// True when the trace lines of `bit` are to be written.
inline bool trace_on(uint16_t bit) {
    return (trace_flags & bit) != 0;
}

// Writes a runtime line with printf formatting; the format ends in "\n". A line longer than 1023
// characters is cut there, ending in its LF.
void console_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Writes `prefix`, then `count` bytes as upper-case hex pairs, then "\n" (the R<H and H>R lines).
void console_hex_line(const char *prefix, const uint8_t *data, uint32_t count);

// Writes text with each LF as CR LF; null writes CR LF, empty writes nothing. Text without a line end
// continues the calling thread's line: on a library thread it goes out with the line's end, on any other
// thread at the end of the call.
void trace_text(const char *text);

// trace_text of a link trace line, written only while the link trace is on.
inline void link_trace(const char *text) {
    if (trace_on(trace_link)) trace_text(text);
}

// Writes CR LF.
void trace_newline();

// Writes `count` bytes as upper-case hex pairs, without separators or line end; they continue the line as
// trace_text's text does.
void trace_hex(uint16_t count, const uint8_t *data);

// Writes one byte as two upper-case hex digits.
void trace_hex_byte(uint8_t value);
