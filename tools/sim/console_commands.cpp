/*
 * Turns one typed console line into a console_command, and text such as 500ms into a duration.
 * command_parse trims the line, takes the first word as the command name and lets a switch on the
 * kind consume that command's arguments. The helpers step through the caller's line with string
 * views, so no text is copied until a tag's text or an error message is stored. Whatever the
 * switch leaves unread is an error.
 */
#include "console_commands.h"

#include <zelktcp/zelktcp_rdr_simul.h>

namespace {

constexpr std::chrono::milliseconds longest_duration = std::chrono::hours(24);

const char blanks[] = " \t\r\n";

std::string_view trim(std::string_view text) {
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Splits the first word off `rest`, which keeps what follows it, leading blanks removed.
std::string_view next_word(std::string_view &rest) {
    // Expects `rest` without leading blanks, as trim leaves it; otherwise the word would come out
    // empty. With no blank left, `end` is npos, so the word is the whole text and `rest` becomes
    // empty.
    const size_t end = rest.find_first_of(blanks);
    const std::string_view word = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : trim(rest.substr(end));
    return word;
}

bool parse_reader(std::string_view text, uint8_t &reader) {
    // At most two digits, so 05 is reader 5 but 005 is refused, and the value cannot pass 99
    // before the range check.
    if (text.empty() || text.size() > 2) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value >= ZELKTCP_MAX_READERS) return false;
    reader = static_cast<uint8_t>(value);
    return true;
}

struct command_name {
    const char *name;
    command_kind kind;
};
const command_name command_names[] = {
    {"tag", command_kind::tag},     {"remove", command_kind::remove}, {"stop", command_kind::stop},
    {"start", command_kind::start}, {"status", command_kind::status}, {"sleep", command_kind::sleep},
    {"wait", command_kind::wait},   {"help", command_kind::help},     {"quit", command_kind::quit},
};

bool fail(std::string &error, std::string_view name, const std::string &what) {
    error = std::string(name) + ": " + what;
    return false;
}

} // namespace

const char console_help_text[] = "commands:\n"
                                 "  tag READER TEXT      present a tag (hex pairs, or @ and characters)\n"
                                 "  remove READER        take the tag away\n"
                                 "  stop                 stop all readers (hosts are disconnected)\n"
                                 "  start                start all readers again\n"
                                 "  status               port, host, link state, last LEDs and buzzer\n"
                                 "  sleep DURATION       pause the console, e.g. sleep 500ms, sleep 2s\n"
                                 "  wait READER [LIMIT]  wait until the reader's host is present (30s)\n"
                                 "  help                 this list\n"
                                 "  quit                 shut the readers down and exit\n"
                                 "READER is 0 to 63; lines starting with # are comments.\n";

bool parse_duration(std::string_view text, std::chrono::milliseconds &duration) {
    size_t digits = 0;
    long long value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        value = value * 10 + (text[digits] - '0');
        // Tested after every digit, whatever the unit: the value is at most 86400000 before the
        // next multiplication, so a long run of digits cannot overflow it.
        if (value > longest_duration.count()) return false;
        ++digits;
    }
    if (digits == 0) return false;
    const std::string_view unit = text.substr(digits);
    std::chrono::milliseconds result{};
    if (unit == "ms") {
        result = std::chrono::milliseconds(value);
    } else if (unit == "s") {
        result = std::chrono::seconds(value);
    } else {
        return false;
    }
    // Seconds need this second check: 86401s passes the one in the loop, but is 86401000 ms, over
    // the limit of 86400000. `duration` is written only on success.
    if (result > longest_duration) return false;
    duration = result;
    return true;
}

bool command_parse(std::string_view line, console_command &command, std::string &error) {
    // Clears what an earlier call left, so fields the command does not use are zero or empty. An
    // empty line or a comment then succeeds with kind none.
    command = console_command{command_kind::none, 0, {}, std::chrono::milliseconds(0)};
    std::string_view rest = trim(line);
    if (rest.empty() || rest.front() == '#') return true;
    const std::string_view name = next_word(rest);
    command_kind kind = command_kind::none;
    for (const auto &entry : command_names) {
        if (name == entry.name) kind = entry.kind;
    }
    if (kind == command_kind::none) {
        error = "unknown command '" + std::string(name) + "' (help lists the commands)";
        return false;
    }
    command.kind = kind;
    switch (kind) {
    case command_kind::tag:
    case command_kind::remove:
    case command_kind::wait: {
        if (rest.empty()) return fail(error, name, "missing READER");
        const std::string_view reader = next_word(rest);
        if (!parse_reader(reader, command.reader))
            return fail(error, name,
                        "READER must be a number from 0 to 63, not '" + std::string(reader) + "'");
        if (kind == command_kind::tag) {
            if (rest.empty()) return fail(error, name, "missing TEXT");
            // The tag's text is the rest of the line, inner blanks included, so "tag 3 @a b" gives
            // "@a b". Emptying `rest` keeps the check after the switch from refusing it.
            command.text = std::string(rest);
            rest = {};
        } else if (kind == command_kind::wait) {
            command.duration = default_wait_limit;
            // next_word takes the limit off `rest`, so a further word, as in "wait 5 10s now",
            // reaches the check after the switch.
            if (!rest.empty() && !parse_duration(next_word(rest), command.duration))
                return fail(error, name, "LIMIT must be a duration such as 500ms or 10s");
        }
        break;
    }
    case command_kind::sleep:
        if (rest.empty()) return fail(error, name, "missing DURATION");
        if (!parse_duration(next_word(rest), command.duration))
            return fail(error, name, "DURATION must be a whole number with ms or s, such as 500ms or 2s");
        break;
    default: break;
    }
    // Also catches arguments to commands that take none: "stop now" fails with "stop: unexpected
    // 'now'".
    if (!rest.empty()) return fail(error, name, "unexpected '" + std::string(rest) + "'");
    return true;
}
