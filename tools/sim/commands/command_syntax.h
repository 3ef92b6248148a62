// The simulator's command language: one command per line, parsed into a plain record; how each command's
// arguments are read.
#pragma once
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <zelktcp/zelktcp_rdr_simul.h>

#include "base/reader_set.h"
#include "config/fault_settings.h"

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
    fault = 10,
    fault_clear = 11,
    busy = 12,
    counters = 13,
    card = 14,
    capture = 15,
    detail = 16,
    readers = 17,
    timestamps = 18,
};

// What wait waits for: a session open (plain or secure), the host present (from its first accepted block:
// the HELO-OK or the first step of an authentication, so possibly before the session is open), or one of
// the two sessions.
enum class wait_target {
    session = 0,
    present = 1,
    plain = 2,
    secure = 3,
};

// Whether a reader's status shows what `target` waits for.
bool wait_reached(wait_target target, const ZelkTcp_ReaderStatus &status);

// Which fields count depends on `kind`: `reader` for every command that names one; `text` for tag (the
// tag) and card (the format name, in lower case); `duration` for sleep (how long) and wait (the longest it
// waits), `wait_for` for wait;
// `all_readers` for fault_clear, status and counters, instead of `reader`; `busy` for busy (on); `fault` for
// fault, its values checked as the library checks them; `facility` and `number` for card, each checked to
// fit its field of the format; `text` for capture, the file, or "" for off; `number` for detail, the trace
// detail 0 to 2; `readers` for readers, the readers whose lines are shown; `text` for timestamps, "off",
// "monotonic", "wall", "on" or "" (switch off or on).
struct console_command {
    command_kind kind;
    uint8_t reader;
    std::string text;
    std::chrono::milliseconds duration;
    wait_target wait_for{};
    bool all_readers{};
    bool busy{};
    fault_setting fault{};
    unsigned long facility{};
    unsigned long number{};
    reader_set readers{};
};

// The details of --detail and the detail command: 0 to 2 are the trace details ZelkTcp_SetTraceDetail takes
// (0 no lines, 1 none that show bytes or secrets, 2 all), each showing a repeated host-lost indication
// once; 3 is 2 with every repeat shown.
constexpr unsigned long trace_detail_most = 2;
constexpr unsigned long detail_every_repeat = 3;
// The detail the simulator starts with: every library line, a repeated host-lost indication once, so that
// idle readers do not fill the screen.
constexpr unsigned long detail_default = trace_detail_most;

// Parses a detail, "0" to "3".
bool parse_detail(std::string_view text, unsigned long &detail);

// How long wait waits for a host when no duration is given.
constexpr std::chrono::milliseconds default_wait_limit = std::chrono::seconds(30);

// Reads the arguments that follow a command's name from `rest` into `command`, whose kind the command table
// (commands/command_table.h) has set. Words are taken in any letter case. On failure false with a one-line
// message in `error` that starts with the name, as typed or as the command's own, and names the nearest known
// word after a mistyped one. What is left in `rest` the table refuses as unexpected.
using argument_parser = bool (*)(std::string_view name, std::string_view &rest, console_command &command,
                                 std::string &error);

// The parsers of the commands' arguments: none (stop, start, help, quit); READER TEXT (tag); READER
// (remove); READER [STATE] [LIMIT] (wait); DURATION (sleep); the fault command's, which also gives
// fault_clear; READER on|off (busy); LEVEL (detail); [READER] (status, counters); READER FORMAT FACILITY
// NUMBER (card); SET|all (readers); [on|off|monotonic|wall] (timestamps); FILE|off (capture).
bool parse_no_arguments(std::string_view name, std::string_view &rest, console_command &command,
                        std::string &error);
bool parse_tag_arguments(std::string_view name, std::string_view &rest, console_command &command,
                         std::string &error);
bool parse_reader_argument(std::string_view name, std::string_view &rest, console_command &command,
                           std::string &error);
bool parse_wait_arguments(std::string_view name, std::string_view &rest, console_command &command,
                          std::string &error);
bool parse_sleep_arguments(std::string_view name, std::string_view &rest, console_command &command,
                           std::string &error);
bool parse_fault_arguments(std::string_view name, std::string_view &rest, console_command &command,
                           std::string &error);
bool parse_busy_arguments(std::string_view name, std::string_view &rest, console_command &command,
                          std::string &error);
bool parse_detail_arguments(std::string_view name, std::string_view &rest, console_command &command,
                            std::string &error);
bool parse_optional_reader(std::string_view name, std::string_view &rest, console_command &command,
                           std::string &error);
bool parse_card_arguments(std::string_view name, std::string_view &rest, console_command &command,
                          std::string &error);
bool parse_readers_arguments(std::string_view name, std::string_view &rest, console_command &command,
                             std::string &error);
bool parse_timestamps_arguments(std::string_view name, std::string_view &rest, console_command &command,
                                std::string &error);
bool parse_capture_arguments(std::string_view name, std::string_view &rest, console_command &command,
                             std::string &error);

// Splits a line (without or with its line end) into the command's name and the rest, blanks around
// each removed; false for an empty line or a comment (# first).
bool split_command_line(std::string_view line, std::string_view &name, std::string_view &rest);

// Parses a duration: a whole number followed by ms or s ("500ms", "2s"), at most one day.
bool parse_duration(std::string_view text, std::chrono::milliseconds &duration);

// The widest facility and number each card format holds, so that a value too wide is named before the
// library refuses the card without a reason.
struct card_fields {
    const char *format;
    unsigned long highest_facility;
    unsigned long highest_number;
};

// The card formats the card command takes ("w26", ...).
std::span<const card_fields> card_formats();

// The card format of `name` in any letter case; null for none.
const card_fields *card_format_named(std::string_view name);

// Checks a tag's text as the tag command does; false with `why` when it is not one.
bool tag_text_check(std::string_view text, std::string &why);
