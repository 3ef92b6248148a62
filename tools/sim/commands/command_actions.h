// The commands' actions against the library, for the console and the HTTP API alike (commands/command_table.h
// runs them). A command's output and error come back as text; the commands that present tags or change a
// reader publish their event (events/event_hub.h).
#pragma once
#include <string>

#include <zelktcp/zelktcp_rdr_simul.h>

#include "commands/command_syntax.h"
#include "config/config_file.h"
#include "output/display_lines.h"

// Why a command failed, for an answer that tells a caller's mistake from the readers' state.
enum class action_failure {
    none = 0,
    no_reader = 1, // the reader is not enabled
    refused = 2,   // the readers' state or the library refused it (stopped, no host, tag dropped, full table)
};

// What a command did: `output` the lines it prints, each ending in a line feed; on failure `error` (one
// line without the command's name) and `failure`. `tag_text` is the tag a tag or card command presented.
// `interrupted` is set when a signal ended a sleep or wait; `started` says whether the readers are started
// after the command.
struct action_result {
    bool done = true;
    bool interrupted = false;
    bool started = false;
    action_failure failure = action_failure::none;
    std::string output;
    std::string error;
    std::string tag_text;
};

// Sets what the commands start from once the readers of `config` have started: the readers whose
// configured register 0x60 suppresses tag events (so that a dropped tag can be explained; a host may still
// change the register), and the faults the configuration added to each reader, for the status. Call
// before any command runs.
void actions_setup(const sim_config &config);

// Sets the detail (commands/command_syntax.h): the library's trace detail and whether every repeat of the
// host-lost indication is shown. False with `error` when the library refuses.
bool actions_set_detail(unsigned long detail, std::string &error);

// Runs one command, the command table's action of its kind (commands/command_table.h): true when it is done,
// else false with `result.error` and `result.failure`. All but sleep and wait run with export_lock
// (library/export_lock.h) held; wait takes it for each look at the reader. `signal_fd` (base/signals.h) ends
// a sleep or wait early; -1 for none.
using command_action = bool (*)(const console_command &command, int signal_fd, action_result &result);

bool act_tag(const console_command &command, int signal_fd, action_result &result);
bool act_remove(const console_command &command, int signal_fd, action_result &result);
bool act_stop(const console_command &command, int signal_fd, action_result &result);
bool act_start(const console_command &command, int signal_fd, action_result &result);
bool act_status(const console_command &command, int signal_fd, action_result &result);
bool act_sleep(const console_command &command, int signal_fd, action_result &result);
bool act_wait(const console_command &command, int signal_fd, action_result &result);
bool act_fault(const console_command &command, int signal_fd, action_result &result);
bool act_fault_clear(const console_command &command, int signal_fd, action_result &result);
bool act_busy(const console_command &command, int signal_fd, action_result &result);
bool act_detail(const console_command &command, int signal_fd, action_result &result);
bool act_counters(const console_command &command, int signal_fd, action_result &result);
bool act_card(const console_command &command, int signal_fd, action_result &result);
bool act_capture(const console_command &command, int signal_fd, action_result &result);
bool act_readers(const console_command &command, int signal_fd, action_result &result);
bool act_timestamps(const console_command &command, int signal_fd, action_result &result);

// What the commands have set: whether the readers are started, and each reader's faults and busy. Call
// with export_lock held.
bool actions_started();
reader_controls actions_controls(int reader);
