// Every callback and tap the library takes, in one place: the four reader callbacks and the console line
// callback show their lines through the simulator's output (library/reader_events.h, output/sim_output.h), so
// that they stay in order with its own, and then each of them, with the frame and block taps, is handed on to
// the parts of the simulator that follow the feeds (the capture file, and the event hub while the HTTP API
// serves). The followers register here; this file knows none of them.
#pragma once
#include <cstddef>

// What one follower takes, each a function or null. They run on the library's threads: the console line
// with any lock held, the others with the library lock held, so they only copy and write, and never call
// an export.
struct feed_follower {
    void (*console_line)(const char *text, size_t length);
    void (*frame)(int reader, int direction, const unsigned char *frame, int length);
    void (*block)(int reader, int direction, int block_type, const unsigned char *payload, int length);
    void (*connect)(int reader);
    void (*disconnect)(int reader);
    void (*led)(int reader, int led_code, int time_ms, int second_code);
    void (*buzzer)(int reader, int duration_ms);
};

// Sets the reader callbacks and the console line callback, and starts their lines afresh (in colour when
// `colour`); call after each initialisation of the library, while the readers are stopped. False when
// the library refuses.
bool feeds_open(bool colour);

// Starts handing every line, frame, block and reader event to `follower` (which lives as long as the
// program) and sets the library's taps: while no follower follows, the library taps nothing. Room for
// four followers; one that follows already is not added again. Call from one thread at a time: under
// export_lock (library/export_lock.h) once the HTTP API serves.
void feeds_follow(const feed_follower &follower);

// Stops handing on to `follower`, and the taps with the last follower; nothing when it does not follow.
// What is in flight may still reach it. Called as feeds_follow is.
void feeds_leave(const feed_follower &follower);

// The length of "RDRnn:", which starts every library line about one reader (base/reader_set.h finds the
// reader).
constexpr size_t feed_line_head = 6;
