// Where finished console lines go. A line goes straight to standard output while it takes the line at once;
// otherwise it waits in a bounded buffer that a writer thread of the console's own writes out whenever
// standard output takes more. No thread ever waits for standard output: with the buffer full a line is
// dropped and counted, and a line saying how many comes out before the next one that does.
#pragma once
#include <chrono>
#include <cstddef>

// Bytes the buffer holds: fixed storage, so no thread calls the heap for the console.
constexpr size_t console_buffer_bytes = 256 * 1024;

// Writes `length` bytes (one line, or a piece of a longer one) whole, after everything emitted before.
// When standard output takes them at once they go through stdio, flushed, in order with the application's
// own stdout writes. Otherwise they wait in the buffer: as long as standard output takes more, this call
// writes out the buffer up to its own bytes (at most a few milliseconds), so that its bytes are out when
// it returns; when it does not, the bytes are left to the writer thread, started if none runs. Dropped,
// and counted, when the buffer has no room for them.
void console_emit(const char *text, size_t length);

// A reader's step writes several trace lines; while standard output is a file or the null device, which
// take every write, the lines a thread emits between console_gather_begin and console_gather_end wait in
// the buffer and go out together at the end, in one write instead of one per line. To any other output
// each line goes as it comes. Gatherings nest: the lines go out at the end of the outermost. The holder of
// the library lock gathers for its step, a listener for the handling of a receive; console_gather_flush
// writes out what has gathered so far, before a callback of the application, so that the application's
// own lines keep their place among the library's. A thread must end every gathering before it waits.
void console_gather_begin();
void console_gather_flush();
void console_gather_end();

// Writes out what the buffer holds as far as standard output takes it within `limit`, then ends the
// writer thread. Returns within `limit` and a tenth of a second, however blocked standard output is (a
// writer held up in a write longer than that is left to run); takes no other lock of the library. Lines
// still waiting stay for later: a later line that has to wait starts the writer again.
void console_finish(std::chrono::milliseconds limit);
