// The callbacks' lines onto standard output, never waiting for it. on_led and on_buzzer run with the
// library lock held, so a write that waited for a full pipe would stall every reader: a line goes out whole
// at once or is dropped and counted, and the next line that goes out is preceded by "sim: N lines dropped".
#pragma once
#include <cstdint>
#include <mutex>

#include "display_lines.h"

// Where the lines go. Invariant: `nonblocking_fd` is a description of its own, opened non-blocking, of the
// same pipe as `fd` when `fd` is a pipe and it could be opened, -1 otherwise.
struct line_writer {
    int fd = -1;
    int nonblocking_fd = -1;
    std::mutex lock;      // one line at a time, so that the count and its note stay in order with the lines
    uint64_t dropped = 0; // lines dropped since the last one that went out; under `lock`
};

// Writes to `fd` from now on. A pipe gets a non-blocking description of its own, so that a line either
// fits whole (a pipe takes up to PIPE_BUF bytes at once) or is refused, whoever else writes to the pipe
// meanwhile; other outputs are written when poll says they take more. Call before any line is put.
void line_writer_open(line_writer &writer, int fd);

// Writes the line, after the note of the lines dropped before it, in one write. False when the output does
// not take it at once: the line is then dropped and counted.
bool line_writer_put(line_writer &writer, const display_line &line);

// Closes the non-blocking description; the writer writes nothing more until it is opened again.
void line_writer_close(line_writer &writer);
