// zelktcp-sim: simulated card readers in one command, driven from a console, a pipe or a script.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <zelktcp/zelktcp_rdr_simul.h>

#include "capture_taps.h"
#include "command_actions.h"
#include "config_file.h"
#include "console.h"
#include "console_commands.h"
#include "ephemeral_ports.h"
#include "http_api.h"
#include "http_settings.h"
#include "names.h"
#include "reader_events.h"
#include "reader_set.h"
#include "readers_setup.h"
#include "signals.h"
#include "sim_output.h"

namespace {

const char operator_key_variable[] = "ZELKTCP_OPERATOR_KEY";
const char admin_key_variable[] = "ZELKTCP_ADMIN_KEY";
const char http_token_variable[] = "ZELKTCP_HTTP_TOKEN";
// Exit status of a bad command line.
const int usage_status = 2;
// Register 0x60: bits 0-1 of its first byte suppress every tag event.
constexpr uint8_t tag_control_register = 0x60;
constexpr uint8_t tag_suppress_bits = 0x03;
// A script's exit status is its number of failed lines, at most this, so that it stays below the statuses
// a shell gives to signals.
constexpr size_t failed_lines_status_most = 100;

// Every long option, for the suggestion after a mistyped one (a test checks it against --help).
const char *const long_options[] = {
    "--config",     "--script",     "--capture", "--exit-on-eof", "--detail",  "--readers", "--timestamps",
    "--keep-going", "--no-console", "--http",    "--http-token",  "--version", "--help",
};

// The first word of the command line that is written as a long option but is none ("--confg" or
// "--confg=lab.toml"), with the option nearest to it; false when there is none, or nothing near it.
bool mistyped_option(int argc, char **argv, std::string &typed, std::string_view &nearest) {
    for (int at = 1; at < argc; ++at) {
        const std::string_view word = argv[at];
        if (word == "--") return false;
        if (word.size() <= 2 || word.substr(0, 2) != "--") continue;
        const std::string_view name = word.substr(0, word.find('='));
        if (std::any_of(std::begin(long_options), std::end(long_options),
                        [name](const char *option) { return name == option; }))
            continue;
        nearest = nearest_name(name, long_options);
        typed = name;
        return !nearest.empty();
    }
    return false;
}

struct sim_options {
    std::string config_path;
    std::string script_path;
    std::string capture_path;
    bool exit_on_eof;
    bool no_console;
    bool keep_going;
    std::string detail;
    bool http;
    std::string http_endpoint_text;
    std::string http_token;
    std::string readers;
    std::string timestamps;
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

// One line for the readers whose port a client socket can be given as its own local port.
void warn_ephemeral_ports(const sim_config &config) {
    std::vector<reader_port> readers;
    for (const auto &reader : config.readers)
        readers.push_back({reader.index, reader.port});
    const std::string warning = ephemeral_ports_warning(readers, ephemeral_ports());
    if (!warning.empty()) print_error(warning);
}

// True when standard input has no commands to give: closed or open for writing only, or /dev/null unless
// --exit-on-eof asks to read its end. Checked before any descriptor is opened, which could take number 0.
bool stdin_gives_no_commands(bool exit_on_eof) {
    const int flags = fcntl(STDIN_FILENO, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY) return true;
    struct stat input {};
    struct stat null_device {};
    return !exit_on_eof && fstat(STDIN_FILENO, &input) == 0 && S_ISCHR(input.st_mode) &&
           stat("/dev/null", &null_device) == 0 && input.st_rdev == null_device.st_rdev;
}

// Where the HTTP API listens and its token, from --http, --http-token (`token_given`) or the environment.
// False with `error` for an address that is not one, an empty token, or an address beyond loopback
// without a token.
bool http_from_options(const sim_options &options, bool token_given, http_api_settings &http,
                       std::string &error) {
    const std::string endpoint =
        options.http_endpoint_text.empty() ? http_default_endpoint : options.http_endpoint_text;
    if (!http_endpoint_parse(endpoint, http.endpoint, error)) return false;
    http.token = options.http_token;
    if (token_given && http.token.empty()) {
        error = "--http-token: the token must not be empty";
        return false;
    }
    if (const char *token = std::getenv(http_token_variable); http.token.empty() && token != nullptr)
        http.token = token;
    if (!http.endpoint.loopback && http.token.empty()) {
        error = "--http: " + endpoint +
                " is not a loopback address: give a token with --http-token or ZELKTCP_HTTP_TOKEN";
        return false;
    }
    return true;
}

// Serves until SIGINT or SIGTERM.
void wait_for_signal(int signal_fd) {
    while (!signals_wait(signal_fd, -1)) {}
}

int run_simulator(int argc, char **argv) {
    sim_options options{{}, {}, {}, false, false, false, {}, false, {}, {}, {}, {}};
    CLI::App app{"Simulated access-control card readers, driven by console commands.\n"
                 "Without --config: readers 0-3 on ports 4001-4004 with the default keys.\n"
                 "Keys come from the config file or from the environment variables ZELKTCP_OPERATOR_KEY\n"
                 "and ZELKTCP_ADMIN_KEY (32 hex digits each), never from the command line.\n"
                 "Commands are read from standard input, or from --script; type help for the list.",
                 "zelktcp-sim"};
    app.add_option("-c,--config", options.config_path,
                   "TOML file with the readers (index, port, reader_id, registers, faults), [keys], "
                   "security_policy and fault_seed")
        ->check(CLI::ExistingFile);
    app.add_option("-s,--script", options.script_path,
                   "run the commands of this file instead of reading standard input")
        ->check(CLI::ExistingFile);
    app.add_option("--capture", options.capture_path,
                   "write every reader's frames, with secured blocks in the clear and the faults acted on, "
                   "to this pcapng file (docs/CAPTURE.md)");
    app.add_flag("--exit-on-eof", options.exit_on_eof,
                 "exit when the script or a piped standard input ends without quit, instead of serving "
                 "until SIGINT or SIGTERM");
    app.add_option("--detail", options.detail,
                   "library lines: 0 none, 1 none that show bytes or secrets, 2 all (the default); a reader "
                   "without a host shows its repeated host-lost indication once, but at 3 (every line) "
                   "each time")
        ->check([](const std::string &text) {
            unsigned long detail = 0;
            return parse_detail(text, detail) ? std::string() : std::string("must be 0, 1, 2 or 3");
        });
    app.add_option("--readers", options.readers,
                   "show the lines of these readers only, such as 0-3,7 (all: every reader); lines of no "
                   "reader and the answers to commands are always shown")
        ->check([](const std::string &text) {
            reader_set readers = 0;
            return parse_reader_set(text, readers) ? std::string()
                                                   : std::string("must be all or readers 0 to 63 and ranges");
        });
    app.add_option("--timestamps", options.timestamps,
                   "a time on every line: seconds since start (monotonic, the default), or the wall clock")
        ->expected(0, 1)
        ->default_str("monotonic")
        ->check(CLI::IsMember({"monotonic", "wall"}));
    app.add_flag("--keep-going", options.keep_going,
                 "exit with status 0 even when lines of the script failed (else their number, at most 100)")
        ->needs("--script");
    app.add_flag(
           "--no-console", options.no_console,
           "read no commands (implied when standard input is closed or /dev/null): serve until SIGINT or "
           "SIGTERM, as a background job or a service")
        ->excludes("--script")
        ->excludes("--exit-on-eof");
    const std::string http_help = std::string("serve the HTTP API, its event stream, the metrics and the "
                                              "dashboard on ADDRESS:PORT (") +
                                  http_default_endpoint +
                                  " when given alone; port 0 picks a free port); an address other than "
                                  "loopback needs a token";
    auto *http_option = app.add_option("--http", options.http_endpoint_text, http_help)
                            ->expected(0, 1)
                            ->type_name("[ADDRESS:PORT]");
    auto *token_option =
        app.add_option("--http-token", options.http_token,
                       "the token every HTTP request must carry as Authorization: Bearer TOKEN (or set "
                       "ZELKTCP_HTTP_TOKEN)")
            ->needs(http_option)
            ->type_name("TOKEN");
    app.set_version_flag("--version", std::string("zelktcp-sim ") + ZELKTCP_VERSION_STRING);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &failure) {
        // --help and --version end here with status 0; every other error is one line, as the host tool's.
        if (failure.get_exit_code() == 0) return app.exit(failure);
        std::string typed;
        std::string_view nearest;
        if (dynamic_cast<const CLI::ExtrasError *>(&failure) != nullptr &&
            mistyped_option(argc, argv, typed, nearest)) {
            print_error("unknown option " + typed + did_you_mean(nearest) + " (--help lists the options)");
        } else {
            print_error(std::string(failure.what()) + " (--help lists the options)");
        }
        return usage_status;
    }
    http_api_settings http{};
    options.http = http_option->count() > 0;
    if (options.http) {
        std::string problem;
        if (!http_from_options(options, token_option->count() > 0, http, problem)) {
            print_error(problem + " (--help lists the options)");
            return usage_status;
        }
    }

    const bool no_console =
        options.no_console || (options.script_path.empty() && stdin_gives_no_commands(options.exit_on_eof));
    // Every line from here on goes through it, until it ends after the library.
    const output_session output(STDOUT_FILENO);
    reader_set readers = every_reader;
    if (!options.readers.empty()) static_cast<void>(parse_reader_set(options.readers, readers));
    output_show_readers(readers);
    if (!options.timestamps.empty()) static_cast<void>(output_switch_clock(options.timestamps));

    sim_config config = config_default();
    std::string error;
    bool secret_readable_by_others = false;
    if (!options.config_path.empty() &&
        !config_load_file(options.config_path, config, secret_readable_by_others, error)) {
        print_error(error);
        return EXIT_FAILURE;
    }
    if (secret_readable_by_others)
        print_error("warning: config file '" + options.config_path +
                    "' holds keys and is readable by other users; chmod 600 it");
    if (!keys_from_environment(config, error)) {
        print_error(error);
        return EXIT_FAILURE;
    }
    console_input input{STDIN_FILENO, {}};
    const bool from_terminal = options.script_path.empty() && isatty(STDIN_FILENO) == 1;
    if (!options.script_path.empty()) {
        input.fd = open(options.script_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (input.fd < 0) {
            print_error(options.script_path + ": cannot be read: " + std::strerror(errno));
            return EXIT_FAILURE;
        }
        input.name = options.script_path;
    } else if (!from_terminal) {
        input.name = "stdin";
    }
    const int signal_fd = signals_open();
    if (signal_fd < 0) {
        print_error(std::string("signals cannot be received: ") + std::strerror(errno));
        return EXIT_FAILURE;
    }
    if (policy_refuses_every_session(config.security_policy)) {
        print_error("warning: security policy 7 refuses the plain session and both keys: no host can open a "
                    "session");
    }
    const std::string default_keys = default_keys_in_use(config);
    if (!default_keys.empty()) {
        std::fprintf(stderr, "zelktcp-sim: warning: using the library's default %s, which every host knows\n",
                     default_keys.c_str());
    }
    warn_ephemeral_ports(config);
    // NO_COLOR, with any value, asks every program for plain text.
    const bool colour = isatty(STDOUT_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr;
    unsigned long detail = detail_default;
    if (!options.detail.empty()) static_cast<void>(parse_detail(options.detail, detail));
    // Its port is taken before any reader listens, so that a port in use fails with no reader started.
    uint16_t http_port = 0;
    if (options.http && !http_api_bind(http, http_port, error)) {
        print_error(error);
        return EXIT_FAILURE;
    }
    // After the initialisation, which sets the library's own detail, and before any reader line.
    if (!readers_configure(config, colour, error) || !actions_set_detail(detail, error) ||
        (!options.capture_path.empty() && !capture_start(options.capture_path, error)) ||
        !readers_start_first(error)) {
        print_error(error);
        http_api_stop();
        ZelkTcp_ShutdownReaderLibrary();
        return EXIT_FAILURE;
    }
    // Which readers' configured register 0x60 suppresses tag events, so that a dropped tag can be explained
    // (a host may still change the register), and the faults the configuration added, for the status.
    std::array<bool, ZELKTCP_MAX_READERS> tags_suppressed{};
    std::array<int, ZELKTCP_MAX_READERS> faults_configured{};
    std::vector<int> enabled_readers;
    for (const auto &reader : config.readers) {
        faults_configured[reader.index] = static_cast<int>(reader.faults.size());
        enabled_readers.push_back(reader.index);
        for (const auto &setting : reader.registers) {
            if (setting.number == tag_control_register && !setting.value.empty())
                tags_suppressed[reader.index] = (setting.value[0] & tag_suppress_bits) != 0;
        }
    }
    actions_setup(true, tags_suppressed, faults_configured);
    if (options.http) {
        http_api_serve(enabled_readers);
        output_text("sim http http://" + http_endpoint_authority(http.endpoint, http_port) + "/\n");
    }
    output_text("sim serving readers " + ports_text(config) + " (help lists the commands)\n");

    if (no_console) {
        if (!options.exit_on_eof) {
            output_text("sim running without a console; serving until SIGINT or SIGTERM\n");
            wait_for_signal(signal_fd);
        }
        http_api_stop();
        capture_stop();
        ZelkTcp_ShutdownReaderLibrary();
        return EXIT_SUCCESS;
    }
    size_t failed_lines = 0;
    const console_end end = console_run(input, signal_fd, failed_lines);
    int status = EXIT_SUCCESS;
    if (!options.script_path.empty() && failed_lines > 0) {
        print_error(options.script_path + ": " + std::to_string(failed_lines) +
                    (failed_lines == 1 ? " line" : " lines") + " failed");
        if (!options.keep_going) status = static_cast<int>(std::min(failed_lines, failed_lines_status_most));
    }
    // A terminal's end of input is the user leaving; a pipe or script ending leaves the readers serving.
    if (end == console_end::end_of_input && !from_terminal && !options.exit_on_eof) {
        output_text("sim console input ended; serving until SIGINT or SIGTERM\n");
        wait_for_signal(signal_fd);
    }
    http_api_stop();
    capture_stop();
    ZelkTcp_ShutdownReaderLibrary();
    return status;
}

} // namespace

int main(int argc, char **argv) {
    // The option and file parsers report through exceptions, which end the program with a message.
    try {
        return run_simulator(argc, argv);
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "zelktcp-sim: %s\n", failure.what());
        return 1;
    }
}
