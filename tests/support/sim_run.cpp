/*
 * Runs the simulator as a child process and drives it through its standard input and its output
 * files. start writes the script and calls start_once, again only when a picked port was lost to
 * another program; start_once writes the configuration, launches the child and watches its output
 * for the serving text. The remaining methods work on that child: command and quit write to its
 * console, the line waits read its files, and wait and stop return the status that child keeps
 * after the process is reaped.
 */
#include "support/sim_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include "support/free_port.h"

namespace {

constexpr int start_attempts = 3;
constexpr std::chrono::milliseconds look_interval{10};
const char http_line[] = "sim http http://";

// True when `errors` says that the port of a reader whose port was picked here cannot be used: another
// program took it between the pick and the start.
bool picked_port_taken(const std::string &errors, const std::vector<uint16_t> &ports,
                       const std::vector<bool> &picked) {
    for (size_t reader = 0; reader < ports.size(); ++reader) {
        // A port the caller fixed is skipped, since a new attempt could not change it. The words
        // around the number keep 2000 from matching inside 20000.
        if (picked[reader] &&
            errors.find("port " + std::to_string(ports[reader]) + " of reader ") != std::string::npos)
            return true;
    }
    return false;
}

// The port in the line "sim http http://ADDRESS:PORT/", or 0.
uint16_t printed_http_port(const std::string &out) {
    const size_t line = out.find(http_line);
    if (line == std::string::npos) return 0;
    const size_t end = out.find("/\n", line);
    const size_t colon = out.rfind(':', end);
    // In a line ending in ADDRESS:8080/ the digits between the last colon and the slash give 8080.
    // Without a port the last colon is the one of http:, at offset 13 of the 16-character prefix,
    // and is refused.
    if (end == std::string::npos || colon == std::string::npos || colon < line + sizeof http_line - 1)
        return 0;
    return static_cast<uint16_t>(std::stoul(out.substr(colon + 1, end - colon - 1)));
}

} // namespace

sim_options sim_arguments_only(std::vector<std::string> arguments) {
    sim_options options;
    options.config = false;
    options.arguments = std::move(arguments);
    options.console = false;
    options.serving = "";
    return options;
}

std::string sim_config_text(const sim_options &options, const std::vector<uint16_t> &ports) {
    std::string text = options.top;
    // The top text comes first because in TOML a key after a table header belongs to that table.
    // One header serves both keys.
    if (!options.operator_key.empty() || !options.admin_key.empty()) text += "[keys]\n";
    if (!options.operator_key.empty()) text += "operator_key = \"" + options.operator_key + "\"\n";
    if (!options.admin_key.empty()) text += "admin_key = \"" + options.admin_key + "\"\n";
    for (size_t reader = 0; reader < options.readers.size(); ++reader) {
        text += "[[readers]]\nindex = " + std::to_string(options.readers[reader].index) +
                "\nport = " + std::to_string(ports.at(reader)) + "\n" + options.readers[reader].tables;
    }
    return text;
}

sim_run::~sim_run() {
    // The child must have ended before its directory goes, as its output files are in there; the
    // member's own destructor would stop it too late.
    close_console();
    if (child.running()) stop(child.stop_limit);
    if (owns_directory_) remove_test_directory(directory);
}

std::string sim_run::file(const std::string &name) {
    return folder() + "/" + name;
}

const std::string &sim_run::folder() {
    // Made on first use. A directory that is already set is used as it is and is not marked as
    // owned, so the destructor leaves it.
    if (directory.empty()) {
        directory = make_test_directory();
        owns_directory_ = true;
    }
    return directory;
}

bool sim_run::start(const sim_options &options) {
    if (!options.script.empty()) write_text_file(file("script.txt"), options.script);
    std::vector<bool> picked;
    for (const sim_reader &reader : options.readers)
        picked.push_back(reader.port == 0);
    // True only to enter the loop. Each attempt clears it, so a failure for another reason ends
    // the loop at once.
    bool port_taken = true;
    for (int attempt = 0; attempt < start_attempts && port_taken; ++attempt) {
        port_taken = false;
        if (start_once(options, picked, port_taken)) return true;
    }
    return false;
}

bool sim_run::start_once(const sim_options &options, const std::vector<bool> &picked, bool &port_taken) {
    // An earlier attempt may have left its pipe open. The ports are picked anew too, and the
    // generated configuration is written again with them.
    close_console();
    ports.clear();
    for (size_t reader = 0; reader < options.readers.size(); ++reader)
        ports.push_back(picked[reader] ? free_tcp_port() : options.readers[reader].port);
    std::vector<std::string> arguments;
    if (options.config) {
        const std::string path = file("sim.toml");
        write_text_file(path,
                        options.config_text.empty() ? sim_config_text(options, ports) : options.config_text);
        if (chmod(path.c_str(), options.config_mode) != 0) return false;
        arguments.insert(arguments.end(), {"--config", path});
    }
    if (!options.script.empty()) arguments.insert(arguments.end(), {"--script", file("script.txt")});
    if (!options.http.empty()) arguments.insert(arguments.end(), {"--http", options.http});
    arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
    std::string program = ZELKTCP_SIM_PATH;
    // The program and then the launcher's own arguments go to the front, so a launcher of L and x
    // runs L x PROGRAM followed by the simulator's arguments.
    if (!options.launcher.empty()) {
        arguments.insert(arguments.begin(), program);
        arguments.insert(arguments.begin(), options.launcher.begin() + 1, options.launcher.end());
        program = options.launcher.front();
    }
    if (!child_start(program, arguments, options.environment, options.console, folder(), "sim",
                     child.process))
        return false;
    // With no text to wait for, a launched child counts as started, and the caller learns from
    // wait how it ended.
    if (options.serving.empty()) return true;
    const auto deadline = std::chrono::steady_clock::now() + sim_limit;
    for (;;) {
        // Ended is looked at first: a simulator that prints the line and then ends has served.
        const bool ended = child.has_ended();
        if (out().find(options.serving) != std::string::npos) break;
        if (ended) {
            port_taken = picked_port_taken(err(), ports, picked);
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // A timeout leaves port_taken false, so start does not try again.
            stop(child.stop_limit);
            return false;
        }
        std::this_thread::sleep_for(look_interval);
    }
    if (!options.http.empty()) http_port = printed_http_port(out());
    return options.http.empty() || http_port != 0;
}

bool sim_run::command(const std::string &lines) const {
    const std::string text = lines.empty() || lines.back() != '\n' ? lines + "\n" : lines;
    size_t written = 0;
    while (written < text.size()) {
        // A pipe may take only part of the text, so the rest is sent from where the last write
        // stopped.
        const ssize_t count = write(child.process.stdin_write, text.data() + written, text.size() - written);
        if (count <= 0) return false;
        written += static_cast<size_t>(count);
    }
    return true;
}

void sim_run::close_console() {
    if (child.process.stdin_write >= 0) close(child.process.stdin_write);
    // Keeps a second call, or the destructor of child, from closing a descriptor number that may
    // have been reused.
    child.process.stdin_write = -1;
}

bool sim_run::wait_line(const std::string &text, std::chrono::milliseconds limit) const {
    return wait_for_text(child.process.stdout_path, text, limit);
}

bool sim_run::wait_error(const std::string &text, std::chrono::milliseconds limit) const {
    return wait_for_text(child.process.stderr_path, text, limit);
}

std::string sim_run::out() const {
    return read_text_file(child.process.stdout_path);
}

std::string sim_run::err() const {
    return read_text_file(child.process.stderr_path);
}

int sim_run::quit(std::chrono::milliseconds limit) {
    // A console whose simulator has ended takes no line: the write would end the test with SIGPIPE.
    if (child.has_ended()) return child.status;
    const bool sent = command("quit");
    close_console();
    // When the line could not be sent, the result is -1 without waiting, and the child is left for
    // stop or the destructor.
    return sent ? wait(limit) : -1;
}

int sim_run::wait(std::chrono::milliseconds limit) {
    return child.wait(limit);
}

int sim_run::stop(std::chrono::milliseconds limit) {
    // ended clears the pid and stores the status, so a later stop or wait returns it without
    // touching the reaped process.
    return child.running() ? child.ended(child_stop(child.process, limit)) : child.status;
}
