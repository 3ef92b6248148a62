// The library's console line callback and its frame and block taps, shared by the parts of the simulator
// that follow them (the capture file, and the event hub while the HTTP API serves). The library takes one
// callback of each kind: this file owns them and hands each line or frame to every part that follows it.
#pragma once
#include <cstddef>
#include <string_view>

// What follows the library's feeds. Each follower, once on, gets every line, frame and block until off.
enum class feed_follower {
    capture = 0,
    events = 1,
};

// Turns a follower on or off and sets the library's callbacks to match: while no follower is on, the library
// prints its lines itself and taps nothing. Call from one thread at a time: under command_lock
// (command_actions.h) once the HTTP API serves.
void feeds_follow(feed_follower follower, bool on);

// The length of "RDRnn:", which starts every library line about one reader.
constexpr size_t feed_line_head = 6;

// Sets `reader` from a library line "RDRnn:..." (0 to 63); false for a line of no reader.
bool feed_line_reader(std::string_view line, int &reader);
