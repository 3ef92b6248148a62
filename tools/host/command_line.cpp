#include "command_line.h"

#include <CLI/CLI.hpp>

#include <zelktcp/zelktcp_rdr_simul.h>

#include "nearest_word.h"

namespace {

const char description[] =
    "zelktcp-host HOST:PORT [OPTIONS] COMMAND...\n"
    "Connects to a card reader (or zelktcp-sim) at HOST:PORT, opens a plain session, or an authenticated\n"
    "one with --key-number, and carries out the commands in order.";

const char footer[] =
    "\nKeys (--key-number 1 or 2): from --key-file, else from ZELKTCP_OPERATOR_KEY (key 1) or\n"
    "ZELKTCP_ADMIN_KEY (key 2), each 32 hex digits; never from the command line. Without either the\n"
    "library's default key of that number is used, with a warning.\n\n"
    "Exit status: 0 success, 1 other failure, 2 bad arguments, address or key, 3 connection refused or "
    "lost,\n"
    "4 time-out, 5 authentication refused (wrong or disabled key), 6 broken or unexpected reply.";

const char version_text[] = "zelktcp-host " ZELKTCP_VERSION_STRING;

// Checks a whole number option from 1 to `limit` and names what it must be, in `meaning`.
CLI::Validator whole_number_check(const std::string &meaning, uint32_t limit) {
    // Built here and copied into the lambda, which runs during the parse, after this function has
    // returned.
    const std::string expected = meaning + ", a whole number from 1 to " + std::to_string(limit);
    return CLI::Validator(
        [expected, limit](std::string &text) {
            uint32_t value = 0;
            // An empty string tells CLI11 that the word is accepted. Zero needs its own test,
            // because parse_number counts from 0.
            if (parse_number(text, limit, value) && value != 0) return std::string();
            return "must be " + expected + ", not '" + text + "'";
        },
        "1-" + std::to_string(limit));
}

// An option word that is none of the tool's, with the nearest of them when one is close, in zelktcp-sim's
// words: "--jsn" is taken for "--json", "--timout=5" for "--timeout".
std::string unknown_option(const std::string &word) {
    const std::string_view name = std::string_view(word).substr(0, word.find('='));
    const std::string_view nearest = nearest_word(name, {"--key-number", "--plain", "--key-file", "--json",
                                                         "--capture", "--timeout", "--version", "--help"});
    std::string text = "unknown option " + word;
    if (!nearest.empty()) text += ", did you mean " + std::string(nearest) + "?";
    return text + " (--help lists the options)";
}

} // namespace

parse_outcome command_line_parse(int argc, const char *const *argv, tool_options &options,
                                 std::string &text) {
    CLI::App app{description, "zelktcp-host"};
    std::string endpoint;
    int key_number = 0;
    long long timeout_ms = options.timeout.count();
    // --plain only states the default; it is there to be refused beside --key-number.
    bool plain = false;
    app.add_option("endpoint", endpoint, "the reader's address and port")->type_name("HOST:PORT")->required();
    CLI::Option *key_option =
        app.add_option("--key-number", key_number, "authenticate with key 1 (operator) or 2 (administrator)")
            ->check(CLI::Validator(
                [](std::string &text) {
                    return text == "1" || text == "2"
                               ? std::string()
                               : "must be 1 (operator key) or 2 (administrator key), not '" + text + "'";
                },
                "1|2"));
    app.add_flag("--plain", plain, "open a plain session (the default)")->excludes(key_option);
    app.add_option("--key-file", options.key_file, "file holding the key: 32 hex digits")
        ->check(CLI::ExistingFile)
        ->needs(key_option);
    app.add_flag("--json", options.json, "print one JSON object per line");
    app.add_option("--capture", options.capture_path,
                   "write the connection's frames, secured blocks also in the clear, to this pcapng file");
    app.add_option("--timeout", timeout_ms, "longest wait of each step, in milliseconds (default 5000)")
        ->check(whole_number_check("milliseconds", static_cast<uint32_t>(max_timeout_ms)));
    app.set_version_flag("--version", version_text);
    app.footer(std::string(commands_help_text) + footer);
    // The first word after the endpoint that is not an option starts the command list, which CLI11 then
    // leaves alone: a command's own arguments (listen --seconds) are not options of the tool.
    app.prefix_command();
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        text = app.help();
        return parse_outcome::answered;
    } catch (const CLI::CallForVersion &) {
        text = std::string(version_text) + "\n";
        return parse_outcome::answered;
    } catch (const CLI::ParseError &failure) {
        text = std::string(failure.what()) + " (--help lists the options)";
        return parse_outcome::bad_syntax;
    }
    // Where the commands begin, options may still come, so a word there that looks like one is none of
    // them; and the word after it, taken for the endpoint, may be its value.
    const std::vector<std::string> words = app.remaining();
    if (!words.empty() && words.front().size() > 1 && words.front().starts_with('-') &&
        words.front() != "--") {
        text = unknown_option(words.front());
        return parse_outcome::bad_syntax;
    }
    if (!zelktcp_host::parse_endpoint(endpoint, options.host, options.port)) {
        text = "HOST:PORT must be an address and a port from 1 to 65535, such as 127.0.0.1:4001, not '" +
               endpoint + "'";
        return parse_outcome::bad_syntax;
    }
    if (!commands_parse(words, options.commands, text)) return parse_outcome::bad_syntax;
    options.key_number = static_cast<uint8_t>(key_number);
    options.timeout = std::chrono::milliseconds(timeout_ms);
    return parse_outcome::run;
}
