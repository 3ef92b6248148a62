// The simulator's commands in one table. Each row's name, arguments and help feed the parser, the help
// command and Tab completion; its action runs the command for the console, its scripts and the HTTP API
// alike, so that all of them check and answer in the same words.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_actions.h"
#include "commands/command_syntax.h"

struct command_row {
    command_kind kind;
    const char *name;
    const char *arguments; // as help writes them after the name, "" for none
    const char *help;      // what the command does, its lines joined by line feeds
    // Reads the arguments; null for a form that another row's parser gives (fault READER clear).
    argument_parser parse;
    // Runs the command; null for quit, which is the console's own.
    command_action action;
    // Runs without export_lock, which it takes only to look (sleep, wait), so that others run meanwhile.
    bool waits;
};

// Parses one line (without or with its line end): an empty line or a comment gives command_kind::none.
// Command names are taken in any letter case. On failure returns false with a one-line message in `error`
// that starts with the command's name when it was recognised, and names the nearest known word after a
// mistyped one.
bool command_parse(std::string_view line, console_command &command, std::string &error);

// Runs `command` by its row's action, under export_lock (library/export_lock.h) unless the row waits.
// `signal_fd` (base/signals.h) ends a sleep or wait early; -1 for none.
action_result command_act(const console_command &command, int signal_fd);

// The name of the command of `kind`, as its error lines start ("fault" for fault_clear); "" for none.
const char *command_name(command_kind kind);

// The command names that start with `typed`, in any letter case, each once.
std::vector<std::string_view> command_names_starting(std::string_view typed);

// The text the help command prints, one line per command or more, ending in a line feed.
extern const std::string console_help_text;
