#include "console.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include <poll.h>
#include <unistd.h>

#include <zelktcp/zelktcp_rdr_simul.h>

#include "capture_taps.h"
#include "console_commands.h"
#include "counter_lines.h"
#include "display_lines.h"
#include "line_editor.h"
#include "reader_events.h"
#include "readers_setup.h"
#include "signals.h"
#include "sim_output.h"

namespace {

// What the console has set on each reader, for the status report; only the console's thread uses it.
std::array<reader_controls, ZELKTCP_MAX_READERS> controls_set{};

// How often wait looks at the reader's status.
constexpr int wait_poll_ms = 10;
constexpr size_t read_chunk = 512;
// Room for the longest card text (37 bits: 10 hex digits) and its NUL, with some to spare.
constexpr size_t card_text_size = 24;

// Bytes read from the input that do not yet end in a line feed; `ended` once the input has ended. On a
// terminal the `editor` reads the lines instead.
struct line_source {
    int fd;
    std::string pending;
    bool ended;
    line_editor_ptr editor;
};

enum class read_result { line, end, signal };

// Takes the next line from the source, reading as needed; a signal ends the wait for input.
read_result read_line(line_source &source, int signal_fd, std::string &line) {
    if (source.editor) {
        switch (editor_read(*source.editor, line)) {
        case editor_result::line: return read_result::line;
        case editor_result::end: return read_result::end;
        case editor_result::signal: return read_result::signal;
        }
    }
    for (;;) {
        const size_t line_end = source.pending.find('\n');
        if (line_end != std::string::npos) {
            line = source.pending.substr(0, line_end);
            source.pending.erase(0, line_end + 1);
            return read_result::line;
        }
        if (source.ended) {
            if (source.pending.empty()) return read_result::end;
            line = std::move(source.pending);
            source.pending.clear();
            return read_result::line;
        }
        pollfd waiting[2] = {{source.fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
        if (poll(waiting, 2, -1) < 0) {
            if (errno != EINTR) source.ended = true;
            continue;
        }
        if ((waiting[1].revents & POLLIN) != 0 && signals_wait(signal_fd, 0)) return read_result::signal;
        if (waiting[0].revents == 0) continue;
        char chunk[read_chunk];
        const ssize_t count = read(source.fd, chunk, sizeof chunk);
        if (count > 0) {
            source.pending.append(chunk, static_cast<size_t>(count));
        } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
            source.ended = true;
        }
    }
}

// In order with the library's lines and the callbacks', and shown whatever the reader filter.
void print_out(const std::string &text) {
    output_text(text);
}

// The status of an enabled reader, or the reason why a command that needs one cannot run.
bool enabled_reader(uint8_t reader, ZelkTcp_ReaderStatus &status, std::string &error) {
    if (ZelkTcp_GetReaderStatus(reader, &status) != 1 || status.port == 0) {
        error = "reader " + std::to_string(reader) + " is not enabled";
        return false;
    }
    return true;
}

// Checks what the tag exports need: started readers, the reader enabled, a host connected.
bool tag_reader_ready(uint8_t reader, bool started, ZelkTcp_ReaderStatus &status, std::string &error) {
    if (!started) {
        error = "the readers are stopped (start starts them)";
        return false;
    }
    if (!enabled_reader(reader, status, error)) return false;
    if (status.connected == 0) {
        error = "reader " + std::to_string(reader) + " has no host connected";
        return false;
    }
    return true;
}

// Why the reader dropped a tag event, from what the simulator can see of it.
std::string drop_reason(uint8_t reader, const console_input &input) {
    ZelkTcp_ReaderStatus status{};
    if (ZelkTcp_GetReaderStatus(reader, &status) == 1 && status.host_present == 0)
        return "no host has opened a session (or the host has gone silent)";
    if (input.tags_suppressed[reader]) return "register 0x60 suppresses tag events";
    return "the reader's queue is full (or the host has set register 0x60 to suppress tag events)";
}

// The tag events the reader has sent and dropped so far; the export queues an event before it returns.
struct tag_counts {
    unsigned long long sent, dropped;
};

tag_counts read_tag_counts(uint8_t reader) {
    ZelkTcp_ReaderCounters counters{};
    if (ZelkTcp_GetReaderCounters(reader, &counters) != 1) return {0, 0};
    return {counters.tags_sent, counters.tags_dropped};
}

// Presents `text` as the tag command does; a dropped event is an error naming why.
bool present_tag(uint8_t reader, const char *text, bool started, const console_input &input,
                 std::string &error) {
    ZelkTcp_ReaderStatus status{};
    if (!tag_reader_ready(reader, started, status, error)) return false;
    const tag_counts before = read_tag_counts(reader);
    if (ZelkTcp_ReaderSendTag(reader, text) != 1) {
        error = "reader " + std::to_string(reader) + " refused the tag (has the host just left?)";
        return false;
    }
    if (read_tag_counts(reader).dropped != before.dropped) {
        char head[40];
        std::snprintf(head, sizeof head, "RDR%02d dropped tag ", reader);
        error = head + std::string(text) + ": " + drop_reason(reader, input);
        return false;
    }
    return true;
}

bool run_tag(const console_command &command, bool started, const console_input &input, std::string &error) {
    return present_tag(command.reader, command.text.c_str(), started, input, error);
}

bool run_remove(const console_command &command, bool started, const console_input &input,
                std::string &error) {
    ZelkTcp_ReaderStatus status{};
    if (!tag_reader_ready(command.reader, started, status, error)) return false;
    const tag_counts before = read_tag_counts(command.reader);
    if (ZelkTcp_ReaderSendTagRemoved(command.reader) != 1) {
        error = "reader " + std::to_string(command.reader) + " refused the removal (has the host just left?)";
        return false;
    }
    if (read_tag_counts(command.reader).dropped != before.dropped) {
        char head[40];
        std::snprintf(head, sizeof head, "RDR%02d dropped the removal: ", command.reader);
        error = head + drop_reason(command.reader, input);
        return false;
    }
    char line[48];
    std::snprintf(line, sizeof line, "sim RDR%02d tag removed\n", command.reader);
    print_out(line);
    return true;
}

bool run_detail(const console_command &command, std::string &error) {
    if (ZelkTcp_SetTraceDetail(static_cast<int>(command.number)) != 1) {
        error = "the library refused detail " + std::to_string(command.number);
        return false;
    }
    print_out("sim detail " + std::to_string(command.number) + "\n");
    return true;
}

bool run_stop(bool &started, std::string &error) {
    if (ZelkTcp_ReadersStop() != 1) {
        error = "the readers are already stopped";
        return false;
    }
    started = false;
    print_out("sim readers stopped\n");
    return true;
}

bool run_start(bool &started, std::string &error) {
    if (started) {
        error = "the readers are already started";
        return false;
    }
    if (!readers_start_explained(error)) return false;
    started = true;
    print_out("sim readers started\n");
    return true;
}

bool run_fault(const console_command &command, std::string &error) {
    ZelkTcp_ReaderStatus status{};
    if (!enabled_reader(command.reader, status, error)) return false;
    // The command's values are checked already, so a full table is the only refusal left.
    if (ZelkTcp_AddReaderFault(command.reader, &command.fault.fault) != 1) {
        error = "reader " + std::to_string(command.reader) + " has " + std::to_string(faults_per_reader) +
                " faults already (fault " + std::to_string(command.reader) + " clear removes them)";
        return false;
    }
    ++controls_set[command.reader].faults;
    char line[64];
    std::snprintf(line, sizeof line, "sim RDR%02d fault %s %s added\n", command.reader,
                  fault_action_name(command.fault.fault.action),
                  fault_direction_name(command.fault.fault.direction));
    print_out(line);
    return true;
}

bool run_fault_clear(const console_command &command, std::string &error) {
    ZelkTcp_ReaderStatus status{};
    if (command.all_readers) {
        if (ZelkTcp_ClearReaderFaults(ZELKTCP_ALL_READERS) != 1) {
            error = "the library refused to clear the faults";
            return false;
        }
        for (auto &controls : controls_set)
            controls.faults = 0;
        print_out("sim faults of every reader cleared\n");
        return true;
    }
    if (!enabled_reader(command.reader, status, error)) return false;
    if (ZelkTcp_ClearReaderFaults(command.reader) != 1) {
        error = "the library refused to clear the faults of reader " + std::to_string(command.reader);
        return false;
    }
    controls_set[command.reader].faults = 0;
    char line[48];
    std::snprintf(line, sizeof line, "sim RDR%02d faults cleared\n", command.reader);
    print_out(line);
    return true;
}

bool run_busy(const console_command &command, std::string &error) {
    ZelkTcp_ReaderStatus status{};
    if (!enabled_reader(command.reader, status, error)) return false;
    if (ZelkTcp_SetReaderBusy(command.reader, command.busy ? 1 : 0) != 1) {
        error = "the library refused to change reader " + std::to_string(command.reader);
        return false;
    }
    controls_set[command.reader].busy = command.busy;
    char line[48];
    std::snprintf(line, sizeof line, "sim RDR%02d busy %s\n", command.reader, command.busy ? "on" : "off");
    print_out(line);
    return true;
}

bool run_capture(const console_command &command, std::string &error) {
    if (command.text.empty()) {
        capture_stop();
        print_out("sim capture off\n");
        return true;
    }
    if (!capture_start(command.text, error)) return false;
    print_out("sim capture to " + command.text + "\n");
    return true;
}

bool run_counters(const console_command &command, std::string &error) {
    std::string report;
    for (int reader = 0; reader < ZELKTCP_MAX_READERS; ++reader) {
        const auto index = static_cast<uint8_t>(reader);
        if (!command.all_readers && index != command.reader) continue;
        ZelkTcp_ReaderStatus status{};
        ZelkTcp_ReaderCounters counters{};
        if (!enabled_reader(index, status, error)) {
            if (command.all_readers) continue;
            return false;
        }
        if (ZelkTcp_GetReaderCounters(index, &counters) != 1) {
            error = "the library refused the counters of reader " + std::to_string(reader);
            return false;
        }
        report += line_counters(reader, counters);
    }
    print_out(report);
    return true;
}

// The card's text comes from the library, so that the simulator and the library never disagree on it.
bool run_card(const console_command &command, bool started, const console_input &input, std::string &error) {
    char text[card_text_size];
    if (ZelkTcp_FormatCard(command.text.c_str(), command.facility, command.number, text, sizeof text) != 1) {
        error = "the library refused card " + std::to_string(command.facility) + " " +
                std::to_string(command.number) + " in " + command.text;
        return false;
    }
    return present_tag(command.reader, text, started, input, error);
}

bool run_status(const console_command &command, bool started, std::string &error) {
    ZelkTcp_ReaderStatus status{};
    if (!command.all_readers) {
        if (!enabled_reader(command.reader, status, error)) return false;
        print_out(line_status(command.reader, status, controls_set[command.reader],
                              reader_events_last(command.reader)));
        return true;
    }
    std::string report = started ? "sim status: readers started\n" : "sim status: readers stopped\n";
    for (int reader = 0; reader < ZELKTCP_MAX_READERS; ++reader) {
        if (ZelkTcp_GetReaderStatus(static_cast<unsigned char>(reader), &status) != 1 || status.port == 0)
            continue;
        report += line_status(reader, status, controls_set[reader], reader_events_last(reader));
    }
    print_out(report);
    return true;
}

// Waits, with the command's limit, until the reader's host counts as present. `interrupted` is set when a
// signal ends the wait.
bool run_wait(const console_command &command, bool started, int signal_fd, bool &interrupted,
              std::string &error) {
    ZelkTcp_ReaderStatus status{};
    if (!started) {
        error = "the readers are stopped (start starts them)";
        return false;
    }
    if (!enabled_reader(command.reader, status, error)) return false;
    const auto deadline = std::chrono::steady_clock::now() + command.duration;
    while (ZelkTcp_GetReaderStatus(command.reader, &status) == 1 && status.host_present == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            error = "reader " + std::to_string(command.reader) + ": no host present after " +
                    std::to_string(command.duration.count()) + " ms";
            return false;
        }
        if (signals_wait(signal_fd, wait_poll_ms)) {
            interrupted = true;
            return true;
        }
    }
    return true;
}

void report_error(const console_input &input, size_t line_number, const std::string &message) {
    std::string line = "zelktcp-sim: ";
    if (!input.name.empty()) line += input.name + ":" + std::to_string(line_number) + ": ";
    line += message + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

std::string command_name(command_kind kind) {
    switch (kind) {
    case command_kind::tag: return "tag";
    case command_kind::remove: return "remove";
    case command_kind::stop: return "stop";
    case command_kind::status: return "status";
    case command_kind::start: return "start";
    case command_kind::wait: return "wait";
    case command_kind::fault:
    case command_kind::fault_clear: return "fault";
    case command_kind::busy: return "busy";
    case command_kind::counters: return "counters";
    case command_kind::card: return "card";
    case command_kind::capture: return "capture";
    case command_kind::detail: return "detail";
    default: return "";
    }
}

} // namespace

console_end console_run(const console_input &input, int signal_fd, bool &started, size_t &failed_lines) {
    for (size_t reader = 0; reader < controls_set.size(); ++reader)
        controls_set[reader] = {input.faults_configured[reader], false};
    // A terminal's user edits the lines; a script or a pipe is read as it comes.
    line_source source{input.fd, {}, false, input.name.empty() ? editor_open(signal_fd) : nullptr};
    size_t line_number = 0;
    std::string line;
    for (;;) {
        // Checked before every command, so that a long script does not hold off a signal.
        if (signals_wait(signal_fd, 0)) return console_end::signal;
        const read_result result = read_line(source, signal_fd, line);
        if (result == read_result::signal) return console_end::signal;
        if (result == read_result::end) return console_end::end_of_input;
        ++line_number;
        console_command command{};
        std::string error;
        if (!command_parse(line, command, error)) {
            report_error(input, line_number, error);
            ++failed_lines;
            continue;
        }
        bool done = true;
        bool interrupted = false;
        switch (command.kind) {
        case command_kind::none: break;
        case command_kind::tag: done = run_tag(command, started, input, error); break;
        case command_kind::remove: done = run_remove(command, started, input, error); break;
        case command_kind::stop: done = run_stop(started, error); break;
        case command_kind::start: done = run_start(started, error); break;
        case command_kind::status: done = run_status(command, started, error); break;
        case command_kind::sleep:
            interrupted = signals_wait(signal_fd, static_cast<int>(command.duration.count()));
            break;
        case command_kind::wait: done = run_wait(command, started, signal_fd, interrupted, error); break;
        case command_kind::fault: done = run_fault(command, error); break;
        case command_kind::fault_clear: done = run_fault_clear(command, error); break;
        case command_kind::busy: done = run_busy(command, error); break;
        case command_kind::counters: done = run_counters(command, error); break;
        case command_kind::card: done = run_card(command, started, input, error); break;
        case command_kind::capture: done = run_capture(command, error); break;
        case command_kind::detail:
            done = run_detail(command, error);
            // Detail 2 shows every line, the repeats of the host-lost indication too.
            if (done) reader_events_show_repeats(command.number == trace_detail_most);
            break;
        case command_kind::readers:
            output_show_readers(command.readers);
            print_out("sim lines of readers " + reader_set_text(command.readers) + " shown\n");
            break;
        case command_kind::timestamps:
            output_switch_clock(command.text);
            print_out(std::string("sim timestamps ") + output_clock_name(output_current_clock()) + "\n");
            break;
        case command_kind::help: print_out(console_help_text); break;
        case command_kind::quit: return console_end::quit;
        }
        if (!done) {
            report_error(input, line_number, command_name(command.kind) + ": " + error);
            ++failed_lines;
        }
        if (interrupted) return console_end::signal;
    }
}
