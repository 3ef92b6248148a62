// The simulator's console language: one command per line, parsed into a plain record.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

enum class command_kind {
    none = 0, // empty line or comment
    tag = 1,
    remove = 2,
    stop = 3,
    start = 4,
    status = 5,
    sleep = 6,
    wait = 7,
    help = 8,
    quit = 9,
};

// Which fields count depends on `kind`: `reader` for tag, remove and wait; `text` for tag; `duration` for
// sleep (how long) and wait (the longest it waits).
struct console_command {
    command_kind kind;
    uint8_t reader;
    std::string text;
    std::chrono::milliseconds duration;
};

// How long wait waits for a host when no duration is given.
constexpr std::chrono::milliseconds default_wait_limit = std::chrono::seconds(30);

// Parses one line (without or with its line end). On failure returns false with a one-line message in
// `error` that starts with the command's name when it was recognised.
bool command_parse(std::string_view line, console_command &command, std::string &error);

// Parses a duration: a whole number followed by ms or s ("500ms", "2s"), at most one day.
bool parse_duration(std::string_view text, std::chrono::milliseconds &duration);

// The text the help command prints, one line per command, ending in a line feed.
extern const char console_help_text[];
