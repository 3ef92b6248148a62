// Every line the simulator shows on standard output, in the order they are put: the library's console and
// trace lines, the callbacks' lines and the console's answers. Library threads put lines with the library
// lock held, so a put never waits for standard output and uses no heap: it copies the line into a bounded
// buffer that a writer thread of its own writes out, whole lines at a time; a line that does not fit is
// dropped and counted, and "sim: N lines dropped" comes out as a line of its own before the next one.
// A line may be stamped with the time it was put, and the lines of readers not shown are left out.
// While the console edits a line on a terminal, the writer leaves the lines to the console's thread, which
// prints them above the line being typed (console/line_editor.h).
#pragma once
#include <chrono>
#include <cstddef>
#include <string_view>

#include "base/reader_set.h"

// Bytes of lines the buffer holds.
constexpr size_t output_buffer_bytes = 256 * 1024;
// Longer text is put as pieces of this many bytes.
constexpr size_t output_piece_most = 2048;
// The most bytes of lines output_take moves at once, and the least room it needs.
constexpr size_t output_batch_bytes = 4096;
// The reader of a line that belongs to none; such lines are always shown.
constexpr int output_no_reader = -1;

// The time on each line: none; seconds since start, "[   12.345] "; the local wall clock,
// "[2026-12-24 03:11:17.123] ".
enum class output_clock { off = 0, monotonic = 1, wall = 2 };

const char *output_clock_name(output_clock clock);

// Writes the lines put from now on to `fd`, until it ends: at its end what the buffer still holds is
// written out for at most `drain_limit`, however blocked the output is, and its writer thread has ended.
// One at a time, on the main thread.
class output_session {
  public:
    explicit output_session(int fd, std::chrono::milliseconds drain_limit = std::chrono::milliseconds(500));
    ~output_session();
    output_session(const output_session &) = delete;
    output_session &operator=(const output_session &) = delete;

  private:
    std::chrono::milliseconds drain_limit_;
};

// Puts one line, with its line end, of `reader` (or output_no_reader). Any thread, with any lock held.
void output_line(int reader, std::string_view line);

// Puts the console's or the main thread's text, one line or many, each shown whatever the reader filter.
// Never from a library thread: a line that finds the buffer full waits up to a second for room (a reader
// that pages through the output) before it is dropped and counted.
void output_text(std::string_view text);

// Which readers' lines are shown (every reader at first).
void output_show_readers(reader_set readers);

// Sets the time on each line (none at first) as the timestamps command words it: "off", "monotonic",
// "wall", "on" (the kind last set, monotonic at first) or "" (off when on, else on). False, nothing
// changed, for another word.
bool output_switch_clock(std::string_view word);
output_clock output_current_clock();

// Hands the lines to the console's thread (on) or back to the writer (off). On waits until the writer has
// finished the lines it is writing; from then on output_take gives the lines in order, and the descriptor
// of output_console_wake becomes readable when a line is put.
void output_to_console(bool on);
int output_console_wake();
// Empties the wake descriptor; output_take then gives every line put before.
void output_console_woken();
// Moves whole waiting lines, at most output_batch_bytes, into `batch` and gives their length; 0 when none
// waits. Only while the lines are handed to the console.
size_t output_take(char (&batch)[output_batch_bytes]);
