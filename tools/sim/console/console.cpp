#include "console/console.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zelktcp/zelktcp_rdr_simul.h>

#include "base/signals.h"
#include "commands/command_table.h"
#include "console/line_editor.h"
#include "output/sim_output.h"

namespace {

constexpr size_t read_chunk = 512;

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

void report_error(const console_input &input, size_t line_number, const std::string &message) {
    std::string line = "zelktcp-sim: ";
    if (!input.name.empty()) line += input.name + ":" + std::to_string(line_number) + ": ";
    line += message + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

} // namespace

bool stdin_gives_no_commands(bool exit_on_eof) {
    const int flags = fcntl(STDIN_FILENO, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY) return true;
    struct stat input {};
    struct stat null_device {};
    return !exit_on_eof && fstat(STDIN_FILENO, &input) == 0 && S_ISCHR(input.st_mode) &&
           stat("/dev/null", &null_device) == 0 && input.st_rdev == null_device.st_rdev;
}

bool console_input_open(const std::string &script_path, console_input &input, std::string &error) {
    input = console_input{STDIN_FILENO, {}};
    if (script_path.empty()) {
        if (isatty(STDIN_FILENO) != 1) input.name = "stdin";
        return true;
    }
    input.fd = open(script_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (input.fd < 0) {
        error = script_path + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    input.name = script_path;
    return true;
}

console_end console_run(const console_input &input, int signal_fd, size_t &failed_lines) {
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
        if (command.kind == command_kind::none) continue;
        if (command.kind == command_kind::quit) return console_end::quit;
        const action_result done = command_act(command, signal_fd);
        if (!done.output.empty()) print_out(done.output);
        if (!done.done) {
            report_error(input, line_number, std::string(command_name(command.kind)) + ": " + done.error);
            ++failed_lines;
        }
        if (done.interrupted) return console_end::signal;
    }
}
