/*
 * Turns the command line into sim_options, or into a message and an exit status. options_parse
 * declares the options to CLI11, whose checks reject bad text during parsing; detail and readers
 * are kept as text and converted once parsing has succeeded. The HTTP settings are also settled
 * after parsing, because http_from_options has to weigh the address, the token option and the
 * environment together. For an unknown option, mistyped_option goes through argv again to find a
 * suggestion. A false return means the program ends with `status`, which a successful parse leaves
 * untouched.
 */
#include "command_line.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <CLI/CLI.hpp>

#include <zelktcp/zelktcp_rdr_simul.h>

#include "base/names.h"
#include "config/http_settings.h"

namespace {

const char http_token_variable[] = "ZELKTCP_HTTP_TOKEN";
// Exit status of a bad command line.
const int usage_status = 2;

// Every long option, for the suggestion after a mistyped one (a test checks it against --help).
const char *const long_options[] = {
    "--config",     "--script",     "--capture", "--exit-on-eof", "--detail",  "--readers", "--timestamps",
    "--keep-going", "--no-console", "--http",    "--http-token",  "--version", "--help",
};

// The first word of the command line that is written as a long option but is none ("--confg" or
// "--confg=lab.toml"), with the option nearest to it; false when there is none, or nothing near it.
bool mistyped_option(int argc, char **argv, std::string &typed, std::string_view &nearest) {
    // Starts at 1, since argv[0] is the program's name.
    for (int at = 1; at < argc; ++at) {
        const std::string_view word = argv[at];
        // By convention a bare "--" ends the options, so nothing after it can be a mistyped one.
        if (word == "--") return false;
        if (word.size() <= 2 || word.substr(0, 2) != "--") continue;
        // Cuts off an attached value: "--confg=lab.toml" becomes "--confg". Without "=", find
        // gives npos and the whole word stays.
        const std::string_view name = word.substr(0, word.find('='));
        if (std::any_of(std::begin(long_options), std::end(long_options),
                        [name](const char *option) { return name == option; }))
            continue;
        // The first unknown option decides the result: when nothing is near it, later words are
        // not tried.
        nearest = nearest_name(name, long_options);
        typed = name;
        return !nearest.empty();
    }
    return false;
}

void print_error(const std::string &message) {
    std::fprintf(stderr, "zelktcp-sim: %s\n", message.c_str());
}

// Where the HTTP API listens and its token, from --http, --http-token (`token_given`) or the environment.
// False with `error` for an address that is not one, an empty token, or an address beyond loopback
// without a token.
bool http_from_options(const std::string &endpoint_text, const std::string &token, bool token_given,
                       http_api_settings &http, std::string &error) {
    // The text is empty when --http is given alone, which its expected(0, 1) allows.
    const std::string endpoint = endpoint_text.empty() ? http_default_endpoint : endpoint_text;
    if (!http_endpoint_parse(endpoint, http.endpoint, error)) return false;
    http.token = token;
    // Checked before the environment is read; otherwise an explicitly empty --http-token would be
    // replaced by the variable without a word.
    if (token_given && http.token.empty()) {
        error = "--http-token: the token must not be empty";
        return false;
    }
    // The option wins over the environment. This `token` is the variable's value and hides the
    // parameter. An empty variable leaves the token empty, so the check below still applies.
    if (const char *token = std::getenv(http_token_variable); http.token.empty() && token != nullptr)
        http.token = token;
    // Comes after both sources of the token, so that one from the environment is enough for an
    // address beyond loopback.
    if (!http.endpoint.loopback && http.token.empty()) {
        error = "--http: " + endpoint +
                " is not a loopback address: give a token with --http-token or ZELKTCP_HTTP_TOKEN";
        return false;
    }
    return true;
}

} // namespace

bool options_parse(int argc, char **argv, sim_options &options, int &status) {
    // The options given as text, checked by the parser and read once it has passed them.
    std::string detail;
    std::string readers;
    std::string http_endpoint;
    std::string http_token;
    // CLI11 writes through references to the locals above and to the fields of `options`, so these
    // must outlive the call of app.parse.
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
    app.add_option("--detail", detail,
                   "library lines: 0 none, 1 none that show bytes or secrets, 2 all (the default); a reader "
                   "without a host shows its repeated host-lost indication once, but at 3 (every line) "
                   "each time")
        ->check([](const std::string &text) {
            // Parsed into a local that is thrown away: this only tests the text. CLI11 takes an
            // empty string as passed and anything else as the error message.
            unsigned long detail = 0;
            return parse_detail(text, detail) ? std::string() : std::string("must be 0, 1, 2 or 3");
        });
    app.add_option("--readers", readers,
                   "show the lines of these readers only, such as 0-3,7 (all: every reader); lines of no "
                   "reader and the answers to commands are always shown")
        ->check([](const std::string &text) {
            reader_set readers = 0;
            return parse_reader_set(text, readers) ? std::string()
                                                   : std::string("must be all or readers 0 to 63 and ranges");
        });
    // Three cases: without the option the text stays empty and lines carry no time, "--timestamps"
    // alone gives "monotonic" through default_str, and a given word must be one of the two in the
    // check.
    app.add_option("--timestamps", options.timestamps,
                   "a time on every line: seconds since start (monotonic, the default), or the wall clock")
        ->expected(0, 1)
        ->default_str("monotonic")
        ->check(CLI::IsMember({"monotonic", "wall"}));
    app.add_flag("--keep-going", options.keep_going,
                 "exit with status 0 even when lines of the script failed (else their number, at most 100)")
        ->needs("--script");
    // Excludes --script and --exit-on-eof, because both concern commands being read and this
    // option reads none.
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
    auto *http_option =
        app.add_option("--http", http_endpoint, http_help)->expected(0, 1)->type_name("[ADDRESS:PORT]");
    auto *token_option =
        app.add_option("--http-token", http_token,
                       "the token every HTTP request must carry as Authorization: Bearer TOKEN (or set "
                       "ZELKTCP_HTTP_TOKEN)")
            ->needs(http_option)
            ->type_name("TOKEN");
    app.set_version_flag("--version", std::string("zelktcp-sim ") + ZELKTCP_VERSION_STRING);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &failure) {
        // --help and --version end here with status 0; every other error is one line, as the host tool's.
        if (failure.get_exit_code() == 0) {
            // app.exit prints the help or the version text and returns 0 as the status.
            status = app.exit(failure);
            return false;
        }
        std::string typed;
        std::string_view nearest;
        // CLI11 throws ExtrasError for words it could not place. Only then is a suggestion looked
        // for; other failures, such as a bad value, keep the parser's own message, as does an
        // unknown word with no option near it.
        if (dynamic_cast<const CLI::ExtrasError *>(&failure) != nullptr &&
            mistyped_option(argc, argv, typed, nearest)) {
            print_error("unknown option " + typed + did_you_mean(nearest) + " (--help lists the options)");
        } else {
            print_error(std::string(failure.what()) + " (--help lists the options)");
        }
        status = usage_status;
        return false;
    }
    // Taken from the count, not from the text, because --http alone leaves the text empty.
    options.http = http_option->count() > 0;
    if (options.http) {
        std::string problem;
        if (!http_from_options(http_endpoint, http_token, token_option->count() > 0, options.http_settings,
                               problem)) {
            print_error(problem + " (--help lists the options)");
            status = usage_status;
            return false;
        }
    }
    // The checks have passed these texts with the same functions, so the results can be ignored.
    // An empty text means the option was not given, and the defaults in sim_options stay:
    // detail_default and every_reader.
    if (!detail.empty()) static_cast<void>(parse_detail(detail, options.detail));
    if (!readers.empty()) static_cast<void>(parse_reader_set(readers, options.readers));
    return true;
}
