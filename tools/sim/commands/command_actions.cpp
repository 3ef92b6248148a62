/*
 * Carries out console commands against the simulated readers. An act_ function that changes
 * something checks what it needs, calls the library, and after success records the change in
 * `state` or publishes it to the event hub, then fills `result`; a refusal goes through fail
 * before any of that, so that state and hub show what the library accepted. `state` is guarded by
 * export_lock: act_wait and actions_setup take it themselves, while the other functions that touch
 * `state` need it held by their caller. actions_setup has to run before the commands, since it
 * fills `state` from the configuration.
 */
#include "commands/command_actions.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

#include "base/signals.h"
#include "capture/capture_taps.h"
#include "events/event_hub.h"
#include "library/export_lock.h"
#include "library/reader_events.h"
#include "library/readers_setup.h"
#include "output/counter_lines.h"
#include "output/sim_output.h"

namespace {

// What the commands have set, under export_lock.
struct action_state {
    // The simulator's own record, set by actions_setup, act_start and act_stop; it must change
    // together with the library's state, because the tag commands and wait refuse to run on it.
    bool started = false;
    // Filled from the configured registers only, so a later write by the host does not show here.
    // It serves the wording of drop_reason and never blocks a tag.
    std::array<bool, ZELKTCP_MAX_READERS> tags_suppressed{};
    // Per reader, the faults configured or added since the last clear, and the busy switch; status
    // lines are built from it.
    std::array<reader_controls, ZELKTCP_MAX_READERS> controls{};
};

// One instance for the whole program, shared by every caller of the actions.
action_state state;

// Register 0x60: bits 0-1 of its first byte suppress every tag event.
constexpr uint8_t tag_control_register = 0x60;
constexpr uint8_t tag_suppress_bits = 0x03;
// How often wait looks at the reader's status.
constexpr int wait_poll_ms = 10;
// Room for the longest card text (37 bits: 10 hex digits) and its NUL, with some to spare.
constexpr size_t card_text_size = 24;

// Always returns false, so that a caller can record the failure and leave in one return statement.
bool fail(action_result &result, action_failure failure, std::string error) {
    result.failure = failure;
    result.error = std::move(error);
    return false;
}

// The status of an enabled reader, or the reason why a command that needs one cannot run.
bool enabled_reader(uint8_t reader, ZelkTcp_ReaderStatus &status, action_result &result) {
    // Port 0 marks a reader that is not enabled. On success `status` is filled, and callers go on
    // to use it.
    if (ZelkTcp_GetReaderStatus(reader, &status) != 1 || status.port == 0)
        return fail(result, action_failure::no_reader,
                    "reader " + std::to_string(reader) + " is not enabled");
    return true;
}

// Checks what the tag exports need: started readers, the reader enabled, a host connected.
bool tag_reader_ready(uint8_t reader, ZelkTcp_ReaderStatus &status, action_result &result) {
    // The stopped state is tested first, so that the user is told to start the readers before
    // hearing about one reader or its host.
    if (!state.started)
        return fail(result, action_failure::refused, "the readers are stopped (start starts them)");
    if (!enabled_reader(reader, status, result)) return false;
    if (status.connected == 0)
        return fail(result, action_failure::refused,
                    "reader " + std::to_string(reader) + " has no host connected");
    return true;
}

// Why the reader dropped a tag event, from what the simulator can see of it.
std::string drop_reason(uint8_t reader) {
    // Reads the status again, because the host may have changed since tag_reader_ready looked. The
    // reasons run from what can be seen to what is inferred: a silent host, then the configured
    // register, then the two causes that cannot be told apart from here.
    ZelkTcp_ReaderStatus status{};
    if (ZelkTcp_GetReaderStatus(reader, &status) == 1 && status.host_present == 0)
        return "its host has not answered the HELO yet (or has gone silent)";
    if (state.tags_suppressed[reader]) return "register 0x60 suppresses tag events";
    return "the reader's queue is full (or the host has set register 0x60 to suppress tag events)";
}

// The tag events the reader has dropped so far; the export queues an event before it returns.
unsigned long long tags_dropped(uint8_t reader) {
    ZelkTcp_ReaderCounters counters{};
    if (ZelkTcp_GetReaderCounters(reader, &counters) != 1) return 0;
    return counters.tags_dropped;
}

// Presents `text` as the tag command does; a dropped event is an error naming why.
bool present_tag(uint8_t reader, const std::string &text, action_result &result) {
    // A connected host is enough to try. If it has not answered the HELO, the library may still
    // take the call and drop the event, which the counter then reveals.
    ZelkTcp_ReaderStatus status{};
    if (!tag_reader_ready(reader, status, result)) return false;
    // The export's return value does not tell of a drop, so the counter is compared around the
    // call: 4 before and 5 after means this tag was dropped. export_lock must stay held from here
    // to the second reading, or another caller's drop could be taken for this one.
    const unsigned long long dropped_before = tags_dropped(reader);
    if (ZelkTcp_ReaderSendTag(reader, text.c_str()) != 1)
        return fail(result, action_failure::refused,
                    "reader " + std::to_string(reader) + " refused the tag (has the host just left?)");
    if (tags_dropped(reader) != dropped_before) {
        char head[40];
        std::snprintf(head, sizeof head, "RDR%02d dropped tag ", reader);
        return fail(result, action_failure::refused, head + text + ": " + drop_reason(reader));
    }
    // The accepted text goes back in tag_text and `output` stays untouched, unlike in act_remove,
    // which writes its own answer line.
    result.tag_text = text;
    hub_publish(event_kind::tag, reader, 0, 0, 0, text);
    return true;
}

// What wait waited for in vain, for its error line.
const char *wait_missing(wait_target target) {
    switch (target) {
    case wait_target::present: return "no host present";
    case wait_target::plain: return "no plain session";
    case wait_target::secure: return "no secure session";
    // Leaves the switch for the common return below, which also gives a text for a value outside
    // the cases.
    case wait_target::session: break;
    }
    return "no session open";
}

} // namespace

// The descriptor is part of the signature the actions share; only act_sleep and act_wait use it.
bool act_tag(const console_command &command, int /*signal_fd*/, action_result &result) {
    return present_tag(command.reader, command.text, result);
}

bool act_remove(const console_command &command, int /*signal_fd*/, action_result &result) {
    ZelkTcp_ReaderStatus status{};
    if (!tag_reader_ready(command.reader, status, result)) return false;
    // Detects a drop as present_tag does, by comparing the counter before and after the export.
    const unsigned long long dropped_before = tags_dropped(command.reader);
    if (ZelkTcp_ReaderSendTagRemoved(command.reader) != 1)
        return fail(result, action_failure::refused,
                    "reader " + std::to_string(command.reader) +
                        " refused the removal (has the host just left?)");
    if (tags_dropped(command.reader) != dropped_before) {
        char head[40];
        std::snprintf(head, sizeof head, "RDR%02d dropped the removal: ", command.reader);
        return fail(result, action_failure::refused, head + drop_reason(command.reader));
    }
    hub_publish(event_kind::tag_removed, command.reader);
    char line[48];
    std::snprintf(line, sizeof line, "sim RDR%02d tag removed\n", command.reader);
    result.output = line;
    return true;
}

bool act_detail(const console_command &command, int /*signal_fd*/, action_result &result) {
    std::string error;
    // The new detail is reported only after the library has accepted it.
    if (!actions_set_detail(command.number, error)) return fail(result, action_failure::refused, error);
    result.output = "sim detail " + std::to_string(command.number) + "\n";
    return true;
}

bool act_readers(const console_command &command, int /*signal_fd*/, action_result &result) {
    output_show_readers(command.readers);
    result.output = "sim lines of readers " + reader_set_text(command.readers) + " shown\n";
    return true;
}

bool act_timestamps(const console_command &command, int /*signal_fd*/, action_result &result) {
    output_switch_clock(command.text);
    // Names the clock in force after the switch rather than the word typed.
    result.output = std::string("sim timestamps ") + output_clock_name(output_current_clock()) + "\n";
    return true;
}

bool act_stop(const console_command & /*command*/, int /*signal_fd*/, action_result &result) {
    // The library itself tells whether the readers run, and `started` changes only once it has
    // stopped them. In the events of stop and start, -1 stands for no single reader, and the value
    // is 0 for stopped and 1 for started.
    if (ZelkTcp_ReadersStop() != 1)
        return fail(result, action_failure::refused, "the readers are already stopped");
    state.started = false;
    hub_publish(event_kind::state, -1, 0);
    result.output = "sim readers stopped\n";
    return true;
}

bool act_start(const console_command & /*command*/, int /*signal_fd*/, action_result &result) {
    // Start, unlike stop, is refused from the record alone, without asking the library.
    if (state.started) return fail(result, action_failure::refused, "the readers are already started");
    std::string error;
    if (!readers_start_explained(error)) return fail(result, action_failure::refused, error);
    state.started = true;
    hub_publish(event_kind::state, -1, 1);
    result.output = "sim readers started\n";
    return true;
}

bool act_fault(const console_command &command, int /*signal_fd*/, action_result &result) {
    ZelkTcp_ReaderStatus status{};
    if (!enabled_reader(command.reader, status, result)) return false;
    // The command's values are checked already, so a full table is the only refusal left.
    if (ZelkTcp_AddReaderFault(command.reader, &command.fault.fault) != 1)
        return fail(result, action_failure::refused,
                    "reader " + std::to_string(command.reader) + " has " + std::to_string(faults_per_reader) +
                        " faults already (fault " + std::to_string(command.reader) + " clear removes them)");
    // Counted after the library took the fault, and the new total is published: a reader with two
    // faults publishes 3.
    const int faults = ++state.controls[command.reader].faults;
    hub_publish(event_kind::faults, command.reader, faults);
    char line[64];
    std::snprintf(line, sizeof line, "sim RDR%02d fault %s %s added\n", command.reader,
                  fault_action_name(command.fault.fault.action),
                  fault_direction_name(command.fault.fault.direction));
    result.output = line;
    return true;
}

bool act_fault_clear(const console_command &command, int /*signal_fd*/, action_result &result) {
    ZelkTcp_ReaderStatus status{};
    if (command.all_readers) {
        // One call clears the whole library; the loop then brings the records in line. Readers
        // that had no faults are skipped, so with counts 0, 2, 0 only reader 1 gets an event.
        if (ZelkTcp_ClearReaderFaults(ZELKTCP_ALL_READERS) != 1)
            return fail(result, action_failure::refused, "the library refused to clear the faults");
        for (size_t reader = 0; reader < state.controls.size(); ++reader) {
            if (state.controls[reader].faults == 0) continue;
            state.controls[reader].faults = 0;
            hub_publish(event_kind::faults, static_cast<int>(reader), 0);
        }
        result.output = "sim faults of every reader cleared\n";
        return true;
    }
    if (!enabled_reader(command.reader, status, result)) return false;
    if (ZelkTcp_ClearReaderFaults(command.reader) != 1)
        return fail(result, action_failure::refused,
                    "the library refused to clear the faults of reader " + std::to_string(command.reader));
    state.controls[command.reader].faults = 0;
    hub_publish(event_kind::faults, command.reader, 0);
    char line[48];
    std::snprintf(line, sizeof line, "sim RDR%02d faults cleared\n", command.reader);
    result.output = line;
    return true;
}

bool act_busy(const console_command &command, int /*signal_fd*/, action_result &result) {
    ZelkTcp_ReaderStatus status{};
    if (!enabled_reader(command.reader, status, result)) return false;
    if (ZelkTcp_SetReaderBusy(command.reader, command.busy ? 1 : 0) != 1)
        return fail(result, action_failure::refused,
                    "the library refused to change reader " + std::to_string(command.reader));
    // Kept here because the status line takes the busy switch from `controls`, not from the
    // library's status.
    state.controls[command.reader].busy = command.busy;
    hub_publish(event_kind::busy, command.reader, command.busy ? 1 : 0);
    char line[48];
    std::snprintf(line, sizeof line, "sim RDR%02d busy %s\n", command.reader, command.busy ? "on" : "off");
    result.output = line;
    return true;
}

bool act_capture(const console_command &command, int /*signal_fd*/, action_result &result) {
    // An empty text means capture off. Stopping does nothing when no capture runs, so this cannot
    // fail.
    if (command.text.empty()) {
        capture_stop();
        result.output = "sim capture off\n";
        return true;
    }
    std::string error;
    // capture_start ends a running capture before it tries the new path, so after a failure the
    // earlier capture is over too.
    if (!capture_start(command.text, error)) return fail(result, action_failure::refused, error);
    result.output = "sim capture to " + command.text + "\n";
    return true;
}

bool act_counters(const console_command &command, int /*signal_fd*/, action_result &result) {
    for (int reader = 0; reader < ZELKTCP_MAX_READERS; ++reader) {
        const auto index = static_cast<uint8_t>(reader);
        // One loop serves both forms: for a single reader, every other index is skipped.
        if (!command.all_readers && index != command.reader) continue;
        ZelkTcp_ReaderStatus status{};
        ZelkTcp_ReaderCounters counters{};
        if (command.all_readers) {
            // With all readers asked for, one that is not enabled is passed over; named on its
            // own, it is an error.
            if (ZelkTcp_GetReaderStatus(index, &status) != 1 || status.port == 0) continue;
        } else if (!enabled_reader(index, status, result)) {
            return false;
        }
        if (ZelkTcp_GetReaderCounters(index, &counters) != 1)
            return fail(result, action_failure::refused,
                        "the library refused the counters of reader " + std::to_string(reader));
        result.output += line_counters(reader, counters);
    }
    return true;
}

// The card's text comes from the library, so that the simulator and the library never disagree on it.
bool act_card(const console_command &command, int /*signal_fd*/, action_result &result) {
    char text[card_text_size];
    // Runs before present_tag checks the reader, so a card the library refuses is reported as such
    // even when the reader is not enabled or has no host.
    if (ZelkTcp_FormatCard(command.text.c_str(), command.facility, command.number, text, sizeof text) != 1)
        return fail(result, action_failure::refused,
                    "the library refused card " + std::to_string(command.facility) + " " +
                        std::to_string(command.number) + " in " + command.text);
    return present_tag(command.reader, text, result);
}

bool act_status(const console_command &command, int /*signal_fd*/, action_result &result) {
    ZelkTcp_ReaderStatus status{};
    if (!command.all_readers) {
        if (!enabled_reader(command.reader, status, result)) return false;
        result.output = line_status(command.reader, status, state.controls[command.reader],
                                    reader_events_last(command.reader));
        return true;
    }
    // The list of all readers opens with the started state, so it is never empty, even with no
    // reader enabled.
    result.output = state.started ? "sim status: readers started\n" : "sim status: readers stopped\n";
    for (int reader = 0; reader < ZELKTCP_MAX_READERS; ++reader) {
        if (ZelkTcp_GetReaderStatus(static_cast<unsigned char>(reader), &status) != 1 || status.port == 0)
            continue;
        result.output += line_status(reader, status, state.controls[reader], reader_events_last(reader));
    }
    return true;
}

bool act_sleep(const console_command &command, int signal_fd, action_result &result) {
    // True from signals_wait means a signal came and has been consumed, so `interrupted` is the
    // only trace of it left for the caller. Running the full time and being interrupted both count
    // as success.
    result.interrupted = signals_wait(signal_fd, static_cast<int>(command.duration.count()));
    return true;
}

// Waits, with the command's limit, until the reader shows what the command waits for; the lock is held
// only to look, so that other callers run while it waits.
bool act_wait(const console_command &command, int signal_fd, action_result &result) {
    ZelkTcp_ReaderStatus status{};
    {
        // Held for the first checks only; the caller must not rely on `state` staying the same
        // during the wait, as another caller may stop the readers meanwhile.
        const std::scoped_lock guard(export_lock());
        if (!state.started)
            return fail(result, action_failure::refused, "the readers are stopped (start starts them)");
        if (!enabled_reader(command.reader, status, result)) return false;
    }
    // The steady clock keeps the limit right when the wall clock is set.
    const auto deadline = std::chrono::steady_clock::now() + command.duration;
    for (;;) {
        {
            const std::scoped_lock guard(export_lock());
            if (ZelkTcp_GetReaderStatus(command.reader, &status) != 1 ||
                wait_reached(command.wait_for, status))
                return true;
        }
        // Tested after the look, so a limit of 0 still looks once. With 25 ms and looks about
        // every 10 ms, the reader is seen at roughly 0, 10, 20 and 30 ms, and the last of these
        // ends the wait with the error.
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(result, action_failure::refused,
                        "reader " + std::to_string(command.reader) + ": " + wait_missing(command.wait_for) +
                            " after " + std::to_string(command.duration.count()) + " ms (link " +
                            link_state_name(status.link_state) + ", host-present " +
                            (status.host_present != 0 ? "yes" : "no") + ")");
        // The pause between two looks is spent waiting for a signal, with the lock released, so
        // SIGINT ends the wait at once. That is an interruption, not a failure.
        if (signals_wait(signal_fd, wait_poll_ms)) {
            result.interrupted = true;
            return true;
        }
    }
}

bool actions_set_detail(unsigned long detail, std::string &error) {
    // The library gets at most trace_detail_most; what lies above is the simulator's own step and
    // is handled by reader_events below.
    const unsigned long library_detail = std::min(detail, trace_detail_most);
    if (ZelkTcp_SetTraceDetail(static_cast<int>(library_detail)) != 1) {
        error = "the library refused detail " + std::to_string(library_detail);
        return false;
    }
    // Comes after the library's answer, so that a refusal leaves the repeats as they were.
    reader_events_show_repeats(detail == detail_every_repeat);
    return true;
}

void actions_setup(const sim_config &config) {
    const std::scoped_lock guard(export_lock());
    // Only records the readers as started; nothing here starts them.
    state.started = true;
    // Clears what an earlier setup or command left, so that readers absent from the configuration
    // end with no faults and not busy.
    for (auto &each : state.controls)
        each = {0, false};
    state.tags_suppressed.fill(false);
    for (const auto &reader : config.readers) {
        state.controls[reader.index].faults = static_cast<int>(reader.faults.size());
        for (const auto &setting : reader.registers) {
            // A first byte of 0x02 gives 0x02 & 0x03 = 2, so tags are suppressed; 0x04 gives 0, so
            // they are not. An empty value is skipped, since it has no first byte. If the register
            // is listed twice, the later entry counts.
            if (setting.number == tag_control_register && !setting.value.empty())
                state.tags_suppressed[reader.index] = (setting.value[0] & tag_suppress_bits) != 0;
        }
    }
}

// Takes no lock, so the caller holds export_lock while it reads this.
bool actions_started() {
    return state.started;
}

reader_controls actions_controls(int reader) {
    // A number outside the array, such as the -1 that events of no reader carry, gets no faults
    // and not busy instead of being used as an index.
    if (reader < 0 || reader >= ZELKTCP_MAX_READERS) return {0, false};
    return state.controls[reader];
}
