// zelktcp-sim: simulated card readers in one command, driven from a console, a pipe or a script. The run
// parses its command line, prepares (the configuration, the input, the library and its readers, the HTTP
// API), serves (the console or a wait for a signal) and has one teardown for every way it ends.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <zelktcp/zelktcp_rdr_simul.h>

#include "base/signals.h"
#include "capture/capture_taps.h"
#include "command_line.h"
#include "commands/command_actions.h"
#include "config/config_file.h"
#include "config/ephemeral_ports.h"
#include "config/http_settings.h"
#include "console/console.h"
#include "http/http_api.h"
#include "library/readers_setup.h"
#include "output/sim_output.h"

namespace {

const char operator_key_variable[] = "ZELKTCP_OPERATOR_KEY";
const char admin_key_variable[] = "ZELKTCP_ADMIN_KEY";
// A script's exit status is its number of failed lines, at most this, so that it stays below the statuses
// a shell gives to signals.
constexpr size_t failed_lines_status_most = 100;

// What prepare has set up, for serve and for the teardown.
struct sim_run {
    sim_config config = config_default();
    console_input input{STDIN_FILENO, {}};
    bool no_console = false;
    int signal_fd = -1;
    // Set once the library is initialised, or was asked to be: the teardown then shuts it down.
    bool library_used = false;
};

void print_error(const std::string &message) {
    std::fprintf(stderr, "zelktcp-sim: %s\n", message.c_str());
}

// Keys are taken from the environment rather than the command line, which every user can read.
bool keys_from_environment(sim_config &config, std::string &error) {
    if (const char *text = std::getenv(operator_key_variable)) {
        if (!config_key_from_text(operator_key_variable, text, config.operator_key, error)) return false;
    }
    if (const char *text = std::getenv(admin_key_variable)) {
        if (!config_key_from_text(admin_key_variable, text, config.admin_key, error)) return false;
    }
    return true;
}

std::string ports_text(const sim_config &config) {
    std::string text;
    for (const auto &reader : config.readers) {
        if (!text.empty()) text += ", ";
        text += std::to_string(reader.index) + " on " + std::to_string(reader.port);
    }
    return text;
}

// The warnings of a configuration that works but may not do what was meant: a policy that no host can
// meet, keys that every host knows, and reader ports that a client socket can be given as its own.
void warn_of(const sim_config &config) {
    if (policy_refuses_every_session(config.security_policy)) {
        print_error("warning: security policy 7 refuses the plain session and both keys: no host can open a "
                    "session");
    }
    const std::string default_keys = default_keys_in_use(config);
    if (!default_keys.empty())
        print_error("warning: using the library's default " + default_keys + ", which every host knows");
    std::vector<reader_port> readers;
    for (const auto &reader : config.readers)
        readers.push_back({reader.index, reader.port});
    const std::string warning = ephemeral_ports_warning(readers, ephemeral_ports());
    if (!warning.empty()) print_error(warning);
}

// The configuration from the file and the environment, with what it needs said about it.
bool load_config(const sim_options &options, sim_config &config) {
    std::string error;
    bool secret_readable_by_others = false;
    if (!options.config_path.empty() &&
        !config_load_file(options.config_path, config, secret_readable_by_others, error)) {
        print_error(error);
        return false;
    }
    if (secret_readable_by_others)
        print_error("warning: config file '" + options.config_path +
                    "' holds keys and is readable by other users; chmod 600 it");
    if (!keys_from_environment(config, error)) {
        print_error(error);
        return false;
    }
    return true;
}

// Everything up to the readers serving; false, its error line written, when the run cannot go on.
bool prepare(const sim_options &options, sim_run &run) {
    output_show_readers(options.readers);
    if (!options.timestamps.empty()) static_cast<void>(output_switch_clock(options.timestamps));
    std::string error;
    if (!load_config(options, run.config)) return false;
    if (!console_input_open(options.script_path, run.input, error)) {
        print_error(error);
        return false;
    }
    run.signal_fd = signals_open();
    if (run.signal_fd < 0) {
        print_error(std::string("signals cannot be received: ") + std::strerror(errno));
        return false;
    }
    warn_of(run.config);
    // NO_COLOR, with any value, asks every program for plain text.
    const bool colour = isatty(STDOUT_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr;
    // Its port is taken before any reader listens, so that a port in use fails with no reader started.
    uint16_t http_port = 0;
    if (options.http && !http_api_bind(options.http_settings, http_port, error)) {
        print_error(error);
        return false;
    }
    run.library_used = true;
    // The detail after the initialisation, which sets the library's own, and before any reader line.
    if (!readers_configure(run.config, colour, error) || !actions_set_detail(options.detail, error) ||
        (!options.capture_path.empty() && !capture_start(options.capture_path, error)) ||
        !readers_start_first(error)) {
        print_error(error);
        return false;
    }
    actions_setup(run.config);
    if (options.http) {
        std::vector<int> enabled_readers;
        for (const auto &reader : run.config.readers)
            enabled_readers.push_back(reader.index);
        http_api_serve(enabled_readers);
        output_text("sim http http://" + http_endpoint_authority(options.http_settings.endpoint, http_port) +
                    "/\n");
    }
    output_text("sim serving readers " + ports_text(run.config) + " (help lists the commands)\n");
    return true;
}

// Serves until SIGINT or SIGTERM.
void wait_for_signal(int signal_fd) {
    while (!signals_wait(signal_fd, -1)) {}
}

// Runs the console, or serves without one, until the run is to end; gives the exit status.
int serve(const sim_options &options, const sim_run &run) {
    if (run.no_console) {
        if (!options.exit_on_eof) {
            output_text("sim running without a console; serving until SIGINT or SIGTERM\n");
            wait_for_signal(run.signal_fd);
        }
        return EXIT_SUCCESS;
    }
    size_t failed_lines = 0;
    const console_end end = console_run(run.input, run.signal_fd, failed_lines);
    int status = EXIT_SUCCESS;
    if (!options.script_path.empty() && failed_lines > 0) {
        print_error(options.script_path + ": " + std::to_string(failed_lines) +
                    (failed_lines == 1 ? " line" : " lines") + " failed");
        if (!options.keep_going) status = static_cast<int>(std::min(failed_lines, failed_lines_status_most));
    }
    // A terminal's end of input is the user leaving; a pipe or script ending leaves the readers serving.
    const bool from_terminal = run.input.name.empty();
    if (end == console_end::end_of_input && !from_terminal && !options.exit_on_eof) {
        output_text("sim console input ended; serving until SIGINT or SIGTERM\n");
        wait_for_signal(run.signal_fd);
    }
    return status;
}

// Undoes what prepare did, as far as it came: the HTTP API before the capture, the library last.
void teardown(const sim_run &run) {
    http_api_stop();
    capture_stop();
    if (run.library_used) ZelkTcp_ShutdownReaderLibrary();
}

int run_simulator(const sim_options &options) {
    sim_run run;
    run.no_console =
        options.no_console || (options.script_path.empty() && stdin_gives_no_commands(options.exit_on_eof));
    // Every line from here on goes through it, until it ends after the library.
    const output_session output(STDOUT_FILENO);
    const int status = prepare(options, run) ? serve(options, run) : EXIT_FAILURE;
    teardown(run);
    return status;
}

} // namespace

int main(int argc, char **argv) {
    // The option and file parsers report through exceptions, which end the program with a message.
    try {
        sim_options options;
        int status = EXIT_SUCCESS;
        if (!options_parse(argc, argv, options, status)) return status;
        return run_simulator(options);
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "zelktcp-sim: %s\n", failure.what());
        return 1;
    }
}
