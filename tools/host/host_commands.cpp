/*
 * Turns the words after the tool's options into a list of commands, and each command into the
 * payload to send and the reply to expect. One cursor walks the words: commands_parse looks up a
 * name, the parser for that kind takes the arguments, and the cursor is left on the next command
 * name. The first error stops the walk with a message, and the caller's list is replaced only when
 * every word was accepted. The lookups at the end work from the parsed kind alone, apart from
 * command_payload, which also reads the arguments stored by the parsers.
 */
#include "host_commands.h"

#include <charconv>

#include "hex_bytes.h"

namespace {

using namespace zelktcp_host;

struct command_entry {
    const char *name;
    command_kind kind;
};

// In the order of command_kind, so that a kind's value is its index.
constexpr command_entry command_table[] = {
    {"identity", command_kind::identity},
    {"identity-short", command_kind::identity_short},
    {"version", command_kind::version},
    {"reader-id", command_kind::reader_id},
    {"led", command_kind::led},
    {"buzzer", command_kind::buzzer},
    {"output", command_kind::output},
    {"write-register", command_kind::write_register},
    {"load-defaults", command_kind::load_defaults},
    {"reset", command_kind::reset},
    {"listen", command_kind::listen},
};

constexpr uint32_t byte_limit = 0xFF;
constexpr uint32_t led_seconds_limit = 0xFFFF;
constexpr size_t version_size = 3;

// Matches the whole word with its case, and leaves `kind` alone when nothing matches. Besides
// naming commands it tells parse_write_register where its value words stop.
bool find_command(std::string_view word, command_kind &kind) {
    for (const auto &entry : command_table) {
        if (word == entry.name) {
            kind = entry.kind;
            return true;
        }
    }
    return false;
}

// True for a word of hex digits and separators with an odd number of digits: a value cut short by one digit
// rather than a word that is not hex at all.
bool odd_hex_digits(std::string_view text) {
    // Separators are skipped, so "00 8" counts three digits and is odd, while a word with no
    // digits at all counts as even.
    size_t digits = 0;
    for (const char c : text) {
        if (hex_digit_value(c) >= 0) {
            digits += 1;
        } else if (!hex_pair_separator(c)) {
            return false;
        }
    }
    return digits % 2 == 1;
}

// The words of one command line and the next one to read.
struct word_cursor {
    // Held by reference, so the word list must outlive the cursor. The parsers move `next` past a
    // word only after accepting it, which lets an error message still quote the refused word
    // through peek.
    const std::vector<std::string> &words;
    size_t next;
};

bool at_end(const word_cursor &cursor) {
    return cursor.next >= cursor.words.size();
}

// Needs a word to be left: the index is not checked, so each caller tests at_end first.
const std::string &peek(const word_cursor &cursor) {
    return cursor.words[cursor.next];
}

bool starts_with_digit(std::string_view word) {
    return !word.empty() && word[0] >= '0' && word[0] <= '9';
}

std::string quoted(std::string_view word) {
    return "'" + std::string(word) + "'";
}

// Reads a number argument called `what` of `name`, from 0 to `limit`.
bool take_number(word_cursor &cursor, const char *name, const char *what, uint32_t limit, uint32_t &value,
                 std::string &error) {
    // Built before either check so that the missing and the malformed case state the same range,
    // as in "led: FIRST must be a number from 0 to 255, not 'x'".
    const std::string range = std::string(what) + " must be a number from 0 to " + std::to_string(limit);
    if (at_end(cursor)) {
        error = std::string(name) + ": " + range + ", but it is missing";
        return false;
    }
    if (!parse_number(peek(cursor), limit, value)) {
        error = std::string(name) + ": " + range + ", not " + quoted(peek(cursor));
        return false;
    }
    cursor.next += 1;
    return true;
}

// led idle | led FIRST SECOND [SECONDS]. No command name starts with a digit, so a word that does after
// SECOND is the SECONDS.
bool parse_led(word_cursor &cursor, host_command &command, std::string &error) {
    // The word idle stands in place of the numbers, so parsing ends here and nothing after it is
    // taken as a LED state.
    if (!at_end(cursor) && peek(cursor) == "idle") {
        command.led_idle = true;
        cursor.next += 1;
        return true;
    }
    if (at_end(cursor) || !starts_with_digit(peek(cursor))) {
        error = "led needs idle or FIRST SECOND [SECONDS]";
        if (!at_end(cursor)) error += ", not " + quoted(peek(cursor));
        return false;
    }
    // Read into 32 bits and narrowed afterwards: take_number has already refused anything above
    // 255, so 256 is an error and cannot wrap to 0 in the cast.
    uint32_t first = 0;
    uint32_t second = 0;
    if (!take_number(cursor, "led", "FIRST", byte_limit, first, error) ||
        !take_number(cursor, "led", "SECOND", byte_limit, second, error))
        return false;
    command.first_led = static_cast<uint8_t>(first);
    command.second_led = static_cast<uint8_t>(second);
    // In "led 1 2 reset" the word reset stays for commands_parse, while in "led 1 2 30" the 30 is
    // taken as the time.
    if (at_end(cursor) || !starts_with_digit(peek(cursor))) return true;
    uint32_t seconds = 0;
    if (!take_number(cursor, "led", "SECONDS", led_seconds_limit, seconds, error)) return false;
    // A flag of its own, because 0 is a valid SECONDS: "led 1 2 0" must still choose the timed
    // command in command_payload.
    command.led_timed = true;
    command.led_seconds = static_cast<uint16_t>(seconds);
    return true;
}

bool parse_buzzer(word_cursor &cursor, host_command &command, std::string &error) {
    // Compared as text and not through parse_number, so other spellings of the same number, such
    // as 01 or 0x1, are refused. It also makes the single-character subtraction below enough to
    // get the value.
    if (at_end(cursor) || (peek(cursor) != "1" && peek(cursor) != "2" && peek(cursor) != "3")) {
        error = "buzzer needs 1 (long), 2 (short) or 3 (medium)";
        if (!at_end(cursor)) error += ", not " + quoted(peek(cursor));
        return false;
    }
    command.pattern = static_cast<uint8_t>(peek(cursor)[0] - '0');
    cursor.next += 1;
    return true;
}

bool parse_output(word_cursor &cursor, host_command &command, std::string &error) {
    if (at_end(cursor) || (peek(cursor) != "on" && peek(cursor) != "off")) {
        error = "output needs on or off";
        if (!at_end(cursor)) error += ", not " + quoted(peek(cursor));
        return false;
    }
    command.output_on = peek(cursor) == "on";
    cursor.next += 1;
    return true;
}

// write-register REG HEX...: the value words run up to the next command name or the end. No command name
// is made of hex digits, so the two never mix up.
bool parse_write_register(word_cursor &cursor, host_command &command, std::string &error) {
    uint32_t reg = 0;
    if (!take_number(cursor, "write-register", "REG", byte_limit, reg, error)) return false;
    command.reg = static_cast<uint8_t>(reg);
    // Only there because find_command needs somewhere to put its result; the loop uses the yes or
    // no and the main loop looks the word up again.
    command_kind next_kind{};
    while (!at_end(cursor) && !find_command(peek(cursor), next_kind)) {
        // Bytes are appended word by word, so the separate words 00 and 80 give the same two-byte
        // value as the single word 0080.
        if (!parse_hex_bytes(peek(cursor), command.value)) {
            error = "write-register: " + quoted(peek(cursor));
            error += odd_hex_digits(peek(cursor))
                         ? " has an odd number of hex digits: HEX is whole bytes, two digits each (00 80)"
                         : " is neither hex bytes nor a command";
            return false;
        }
        cursor.next += 1;
    }
    // Checked once all value words are in, so the message can give the full length that was typed.
    if (command.value.size() > max_register_value) {
        error = "write-register: a value of " + std::to_string(command.value.size()) + " bytes, at most " +
                std::to_string(max_register_value);
        return false;
    }
    return true;
}

bool parse_listen(word_cursor &cursor, host_command &command, std::string &error) {
    // Refused here with its own message. Left alone, the word would end the arguments of listen
    // and then be reported by commands_parse as a misplaced option.
    const std::string_view joined = "--seconds=";
    if (!at_end(cursor) && peek(cursor).starts_with(joined)) {
        error = "listen: --seconds takes its number as the next word (listen --seconds " +
                peek(cursor).substr(joined.size()) + "), not " + quoted(peek(cursor));
        return false;
    }
    if (at_end(cursor) || peek(cursor) != "--seconds") return true;
    cursor.next += 1;
    const auto limit = static_cast<uint32_t>(max_listen_seconds.count());
    uint32_t seconds = 0;
    // Zero is refused because ends_the_run reads a zero count as a listen without limit. The
    // at_end test has to come first, since peek must not run past the last word.
    if (at_end(cursor) || !parse_number(peek(cursor), limit, seconds) || seconds == 0) {
        error = "listen: --seconds must be a whole number from 1 to " + std::to_string(limit);
        error += at_end(cursor) ? ", but it is missing" : ", not " + quoted(peek(cursor));
        return false;
    }
    cursor.next += 1;
    command.listen_seconds = std::chrono::seconds(seconds);
    return true;
}

// Kinds without arguments succeed and leave the cursor where it is. The switch names each kind and
// has no default, so a compiler can warn when a new kind is not handled; the final return covers a
// value outside the enumeration.
bool parse_arguments(word_cursor &cursor, host_command &command, std::string &error) {
    switch (command.kind) {
    case command_kind::led: return parse_led(cursor, command, error);
    case command_kind::buzzer: return parse_buzzer(cursor, command, error);
    case command_kind::output: return parse_output(cursor, command, error);
    case command_kind::write_register: return parse_write_register(cursor, command, error);
    case command_kind::listen: return parse_listen(cursor, command, error);
    case command_kind::identity:
    case command_kind::identity_short:
    case command_kind::version:
    case command_kind::reader_id:
    case command_kind::load_defaults:
    case command_kind::reset: return true;
    }
    return false;
}

// reset and an unlimited listen never return to the command list.
bool ends_the_run(const host_command &command, std::string &reason) {
    if (command.kind == command_kind::reset) {
        reason = "reset ends the connection, so it must be the last command";
        return true;
    }
    if (command.kind == command_kind::listen && command.listen_seconds.count() == 0) {
        reason = "listen without --seconds does not end, so it must be the last command";
        return true;
    }
    return false;
}

} // namespace

// command_line_parse puts this text in the --help footer. The ranges are written out by hand, so
// 0-255 and 0-65535 must be changed together with byte_limit and led_seconds_limit.
const char commands_help_text[] =
    "Commands, carried out in order on one connection:\n"
    "  identity                    read the identity (reply tag 81 00)\n"
    "  identity-short              read the identity (reply tag 01)\n"
    "  version                     read the version (three bytes)\n"
    "  reader-id                   read the six-byte reader ID\n"
    "  led idle                    show the idle LED pattern\n"
    "  led FIRST SECOND [SECONDS]  show the first and second LED states (0-255), for SECONDS (0-65535)\n"
    "                              or without limit\n"
    "  buzzer 1|2|3                sound the buzzer: 1 long, 2 short, 3 medium\n"
    "  output on|off               set the output bit\n"
    "  write-register REG HEX...   write a configuration register (administrator key only)\n"
    "  load-defaults               reload the default register values (administrator key only)\n"
    "  reset                       reset the reader, which ends the connection (last command only)\n"
    "  listen [--seconds N]        print tag events as they come, N seconds long or until the reader\n"
    "                              closes the connection (or Ctrl-C)\n"
    "Numbers are decimal or 0x hex; HEX is hex byte pairs (\"00 80\", 0080, 00:80).\n"
    "Commands without a reply report \"sent\" once the reader has carried them out. write-register and\n"
    "load-defaults need a session authenticated with the administrator key (--key-number 2): in any other\n"
    "session the reader ignores them without an answer, and they still report \"sent\".\n";

// Accepts decimal or 0x hex with no sign, blank or trailing character, and writes `value` only on
// success. "0x1F" loses its prefix and is read in base 16 as 31.
bool parse_number(std::string_view text, uint32_t limit, uint32_t &value) {
    int base = 10;
    // A bare "0x" is too short to count as a prefix; it is read as decimal, stops at the x and is
    // refused below.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // Tested after the prefix is removed, so "0x-5" is refused as well as "-5".
    if (text.empty() || text[0] == '+' || text[0] == '-') return false;
    uint32_t parsed = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), parsed, base);
    // Three separate refusals: no digits or more than 32 bits, characters left over as in "12a",
    // and a value that is well formed but above the limit.
    if (failure != std::errc() || end != text.data() + text.size() || parsed > limit) return false;
    value = parsed;
    return true;
}

bool commands_parse(const std::vector<std::string> &words, std::vector<host_command> &commands,
                    std::string &error) {
    word_cursor cursor{words, 0};
    // One leading "--" is skipped, which is why command_line_parse lets that word through its
    // check for unknown options.
    if (!at_end(cursor) && peek(cursor) == "--") cursor.next += 1;
    if (at_end(cursor)) {
        error = "no command given (--help lists them)";
        return false;
    }
    // Collected apart from `commands`, so the caller's list stays as it was when a later word is
    // wrong.
    std::vector<host_command> parsed;
    while (!at_end(cursor)) {
        std::string reason;
        // Asked about the previous command only once another word follows, so "version reset"
        // passes and "reset version" is refused. It comes before the lookup, so this message wins
        // even if the next word is no command.
        if (!parsed.empty() && ends_the_run(parsed.back(), reason)) {
            error = reason;
            return false;
        }
        host_command command;
        if (!find_command(peek(cursor), command.kind)) {
            error =
                peek(cursor).starts_with("-")
                    ? "options come before the commands: " + quoted(peek(cursor)) + " is taken for a command"
                    : "unknown command " + quoted(peek(cursor)) + " (--help lists the commands)";
            return false;
        }
        // Steps past the name first, because the argument parsers expect the cursor on their first
        // argument.
        cursor.next += 1;
        if (!parse_arguments(cursor, command, error)) return false;
        parsed.push_back(std::move(command));
    }
    commands = std::move(parsed);
    return true;
}

// The bounds check gives a kind without a table entry the name "unknown" and keeps it from reading
// beyond the table.
const char *command_name(command_kind kind) {
    const auto index = static_cast<size_t>(kind);
    return index < std::size(command_table) ? command_table[index].name : "unknown";
}

// False means that the kind has no reply tag to wait for, and `tag` is then left unset.
bool command_reply_tag(command_kind kind, uint16_t &tag) {
    switch (kind) {
    case command_kind::identity: tag = tag_identity_reply; return true;
    case command_kind::identity_short: tag = tag_identity_short; return true;
    case command_kind::version: tag = tag_version; return true;
    case command_kind::reader_id: tag = tag_reader_id; return true;
    case command_kind::led:
    case command_kind::buzzer:
    case command_kind::output:
    case command_kind::write_register:
    case command_kind::load_defaults:
    case command_kind::reset:
    case command_kind::listen: return false;
    }
    return false;
}

// 0 means that no fixed size is known, not that there is no reply: identity has a reply tag in
// command_reply_tag and still gives 0 here.
size_t command_reply_size(command_kind kind) {
    if (kind == command_kind::version) return version_size;
    if (kind == command_kind::reader_id) return reader_id_size;
    return 0;
}

// Passes on the result of the library's builder for the kind. A listen has nothing to send, so it
// gives false without touching `payload`.
bool command_payload(const host_command &command, data_payload &payload) {
    switch (command.kind) {
    case command_kind::identity: return command_identity(payload);
    case command_kind::identity_short: return command_identity_short(payload);
    case command_kind::version: return command_version(payload);
    case command_kind::reader_id: return command_reader_id(payload);
    case command_kind::led:
        // Idle and timed are tested before the plain form, which is what remains when the parser
        // set neither flag.
        if (command.led_idle) return command_led_idle(payload);
        if (command.led_timed)
            return command_led_timed(payload, command.first_led, command.second_led, command.led_seconds);
        return command_led(payload, command.first_led, command.second_led);
    case command_kind::buzzer: return command_buzzer(payload, command.pattern);
    case command_kind::output: return command_output(payload, command.output_on);
    case command_kind::write_register: return command_write_register(payload, command.reg, command.value);
    case command_kind::load_defaults: return command_load_defaults(payload);
    case command_kind::reset: return command_reset(payload);
    case command_kind::listen: return false;
    }
    return false;
}
