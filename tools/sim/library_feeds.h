// The library's console line callback and its frame and block taps, shared by the parts of the simulator
// that follow them (the capture file, and the event hub while the HTTP API serves). The library takes one
// callback of each kind: this file owns them and hands each line or frame to every part that follows it.
// The library's lines always go through the simulator's output (sim_output.h), so that they stay in order
// with its own.
#pragma once
#include <cstddef>

// What follows the library's feeds. Each follower, once on, gets every line, frame and block until off.
enum class feed_follower {
    capture = 0,
    events = 1,
};

// Sets the console line callback; call after each initialisation of the library. False when refused.
bool feeds_open();

// Turns a follower on or off and sets the library's taps to match: while no follower is on, the library
// taps nothing. Call from one thread at a time: under command_lock (command_actions.h) once the HTTP API
// serves.
void feeds_follow(feed_follower follower, bool on);

// The length of "RDRnn:", which starts every library line about one reader (reader_set.h finds the reader).
constexpr size_t feed_line_head = 6;
