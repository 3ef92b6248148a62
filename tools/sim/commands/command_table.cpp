#include "commands/command_table.h"

#include <algorithm>
#include <mutex>

#include "base/names.h"
#include "library/export_lock.h"

namespace {

bool act_help(const console_command & /*command*/, int /*signal_fd*/, action_result &result) {
    result.output = console_help_text;
    return true;
}

const command_row command_rows[] = {
    {command_kind::tag, "tag", "READER TEXT", "present a tag (hex pairs, or @ and characters)",
     parse_tag_arguments, act_tag, false},
    {command_kind::remove, "remove", "READER", "take the tag away", parse_reader_argument, act_remove, false},
    {command_kind::stop, "stop", "", "stop all readers (hosts are disconnected)", parse_no_arguments,
     act_stop, false},
    {command_kind::start, "start", "", "start all readers again", parse_no_arguments, act_start, false},
    {command_kind::status, "status", "[READER]",
     "port, host, link state, host presence, faults, busy, last LEDs and buzzer", parse_optional_reader,
     act_status, false},
    {command_kind::sleep, "sleep", "DURATION", "pause the console, e.g. sleep 500ms, sleep 2s",
     parse_sleep_arguments, act_sleep, true},
    {command_kind::wait, "wait", "READER [STATE] [LIMIT]",
     "wait until the reader's host has opened a session (STATE\n"
     "session, the default), is present (has answered the HELO),\n"
     "or has opened a plain or a secure session; LIMIT 30s",
     parse_wait_arguments, act_wait, true},
    {command_kind::fault, "fault", "READER ACTION DIRECTION [permille=N] [count=N] [delay_ms=MS] [kind=KIND]",
     "act on the reader's frames: ACTION drop, delay, corrupt,\n"
     "duplicate, slice (to-host only), close or reset; DIRECTION\n"
     "to-host or to-reader; KIND I, IS, HELO, HELO-OK or AUTH",
     parse_fault_arguments, act_fault, false},
    {command_kind::fault_clear, "fault", "READER|all clear", "remove the reader's or every reader's faults",
     nullptr, act_fault_clear, false},
    {command_kind::busy, "busy", "READER on|off", "close new connections at once, or serve them again",
     parse_busy_arguments, act_busy, false},
    {command_kind::detail, "detail", "LEVEL",
     "library lines: 0 none, 1 none that show bytes or secrets, 2 all;\n"
     "3 all, and every repeat of the host-lost indication",
     parse_detail_arguments, act_detail, false},
    {command_kind::counters, "counters", "[READER]",
     "what happened at the reader, or at every enabled reader", parse_optional_reader, act_counters, false},
    {command_kind::card, "card", "READER FORMAT FACILITY NUMBER",
     "present a card: FORMAT w26, w34, w35 or w37", parse_card_arguments, act_card, false},
    {command_kind::capture, "capture", "FILE|off", "write every reader's frames to a pcapng file, or stop",
     parse_capture_arguments, act_capture, false},
    {command_kind::readers, "readers", "SET|all", "show the lines of these readers only, e.g. readers 0-3,7",
     parse_readers_arguments, act_readers, false},
    {command_kind::timestamps, "timestamps", "[on|off|monotonic|wall]",
     "a time on every line, seconds since start or the wall clock;\n"
     "without a word, switch it on or off",
     parse_timestamps_arguments, act_timestamps, false},
    {command_kind::help, "help", "", "this list", parse_no_arguments, act_help, false},
    {command_kind::quit, "quit", "", "shut the readers down and exit", parse_no_arguments, nullptr, false},
};

// Help writes each usage (the name and its arguments) after a margin, padded to usage_width, and its help
// beside it after at least usage_gap_least blanks; a usage longer than usage_beside_most stands on a line of
// its own, its help below. A help's further lines start where a padded usage ends.
constexpr size_t usage_margin = 2;
constexpr size_t usage_width = 21;
constexpr size_t usage_gap_least = 2;
constexpr size_t usage_beside_most = 22;

const char help_footer[] =
    "READER is 0 to 63; names in any letter case; lines starting with # are comments.\n";

std::string help_from_rows() {
    const std::string indent(usage_margin + usage_width, ' ');
    std::string text = "commands:\n";
    for (const auto &row : command_rows) {
        std::string usage = row.name;
        if (row.arguments[0] != '\0') usage += std::string(" ") + row.arguments;
        text += std::string(usage_margin, ' ') + usage;
        if (usage.size() <= usage_beside_most) {
            text += std::string(usage.size() + usage_gap_least <= usage_width ? usage_width - usage.size()
                                                                              : usage_gap_least,
                                ' ');
        } else {
            text += "\n" + indent;
        }
        for (const char c : std::string_view(row.help))
            text += c == '\n' ? "\n" + indent : std::string(1, c);
        text += "\n";
    }
    return text + help_footer;
}

const command_row *row_of(command_kind kind) {
    for (const auto &row : command_rows) {
        if (row.kind == kind) return &row;
    }
    return nullptr;
}

} // namespace

const std::string console_help_text = help_from_rows();

bool command_parse(std::string_view line, console_command &command, std::string &error) {
    command = console_command{};
    std::string_view name;
    std::string_view rest;
    if (!split_command_line(line, name, rest)) return true;
    const auto *row =
        std::find_if(std::begin(command_rows), std::end(command_rows), [name](const command_row &each) {
            return each.parse != nullptr && same_name(name, each.name);
        });
    if (row == std::end(command_rows)) {
        error = "unknown command '" + std::string(name) + "'" +
                did_you_mean(nearest_name(name, command_rows, &command_row::name)) +
                " (help lists the commands)";
        return false;
    }
    command.kind = row->kind;
    if (!row->parse(name, rest, command, error)) return false;
    if (!rest.empty()) {
        error = std::string(name) + ": unexpected '" + std::string(rest) + "'";
        return false;
    }
    return true;
}

action_result command_act(const console_command &command, int signal_fd) {
    action_result result;
    const command_row *row = row_of(command.kind);
    if (row != nullptr && row->action != nullptr) {
        if (row->waits) {
            result.done = row->action(command, signal_fd, result);
        } else {
            const std::scoped_lock guard(export_lock());
            result.done = row->action(command, signal_fd, result);
        }
    }
    const std::scoped_lock guard(export_lock());
    result.started = actions_started();
    return result;
}

const char *command_name(command_kind kind) {
    const command_row *row = row_of(kind);
    return row == nullptr ? "" : row->name;
}

std::vector<std::string_view> command_names_starting(std::string_view typed) {
    std::vector<std::string_view> names;
    for (const auto &row : command_rows) {
        const std::string_view name = row.name;
        if (row.parse != nullptr && same_name(name.substr(0, typed.size()), typed)) names.push_back(name);
    }
    return names;
}
