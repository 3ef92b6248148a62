// The library's console line callback and its frame and block taps, shared by the parts of the simulator
// that follow them (the capture file today). The library takes one callback of each kind: this file owns
// them and hands each line or frame to every part that follows it. The library's lines always go through
// the simulator's output (sim_output.h), so that they stay in order with its own.
#pragma once

// What follows the library's feeds. Each follower, once on, gets every line, frame and block until off.
enum class feed_follower {
    capture = 0,
};

// Sets the console line callback; call after each initialisation of the library. False when refused.
bool feeds_open();

// Turns a follower on or off and sets the library's taps to match: while no follower is on, the library
// taps nothing. Call from one thread (the console's).
void feeds_follow(feed_follower follower, bool on);
