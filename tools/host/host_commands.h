// The commands of zelktcp-host: the words of a command line parsed into plain records, one per reader
// command, and the TLVs each one sends.
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <zelktcp/host.h>

enum class command_kind : uint8_t {
    identity = 0,       // 00: reply tag 81 00
    identity_short = 1, // 01: reply tag 01
    version = 2,        // 02
    reader_id = 3,      // 03
    led = 4,            // D0 00
    buzzer = 5,         // D1 00
    output = 6,         // 0A
    write_register = 7, // 0D, administrator sessions only
    load_defaults = 8,  // 0C, administrator sessions only
    reset = 9,          // 0B: the reader reboots, ending the connection
    listen = 10,        // no TLV: prints tag events
};

// The longest register value: it shares a secured block (64 bytes) with its own tag, length and register
// number (3 bytes) and the version request (2 bytes) that confirms it was carried out.
constexpr size_t max_register_value = zelktcp_host::max_secured_data_size - 5;

// Which fields count depends on `kind`. led: `led_idle`, or `first_led`, `second_led` and, when
// `led_timed`, `led_seconds`. buzzer: `pattern` (1 to 3). output: `output_on`. write_register: `reg` and
// `value`. listen: `listen_seconds`, 0 for no limit.
struct host_command {
    command_kind kind = command_kind::identity;
    bool led_idle = false;
    uint8_t first_led = 0;
    uint8_t second_led = 0;
    bool led_timed = false;
    uint16_t led_seconds = 0;
    uint8_t pattern = 0;
    bool output_on = false;
    uint8_t reg = 0;
    std::vector<uint8_t> value;
    std::chrono::seconds listen_seconds{0};
};

// The longest listen: a day.
constexpr std::chrono::seconds max_listen_seconds{86400};

// Parses the command words that follow the options, in order. A leading "--" is passed over. On failure
// returns false with a one-line message in `error` that names the command and the word at fault. reset
// and a listen without --seconds never hand back to a next command, so they are refused anywhere but last.
bool commands_parse(const std::vector<std::string> &words, std::vector<host_command> &commands,
                    std::string &error);

// The name of a command as it is typed: "identity-short", "write-register".
const char *command_name(command_kind kind);

// The tag of the command's reply, or false for a command without reply (and for listen).
bool command_reply_tag(command_kind kind, uint16_t &tag);

// The size every reply value of the command has (3 for version, 6 for reader-id), or 0 when any size is
// right; a reply of another size is broken.
size_t command_reply_size(command_kind kind);

// Appends the command's TLV to `payload`; false for listen, which sends none, or when it does not fit.
bool command_payload(const host_command &command, zelktcp_host::data_payload &payload);

// Parses a whole number in decimal or, after 0x, in hex, from 0 to `limit`.
bool parse_number(std::string_view text, uint32_t limit, uint32_t &value);

// The text of the help for the commands, one line each, ending in a line feed.
extern const char commands_help_text[];
