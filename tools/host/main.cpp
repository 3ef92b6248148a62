// zelktcp-host: the host side of a card reader's link for people and scripts. It connects, opens a plain or
// an authenticated session and carries out commands given on the command line.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <openssl/crypto.h>

#include "command_line.h"
#include "key_source.h"
#include "output_lines.h"
#include "session_run.h"

namespace {

void print_error(const std::string &message) {
    std::fprintf(stderr, "zelktcp-host: %s\n", message.c_str());
}

// The reader ignores administrator commands in any other session without a word, so say it before.
void warn_admin_commands(const tool_options &options) {
    if (options.key_number == zelktcp_host::key_number_admin) return;
    for (const command_kind kind : {command_kind::write_register, command_kind::load_defaults}) {
        const bool given = std::any_of(options.commands.begin(), options.commands.end(),
                                       [kind](const host_command &command) { return command.kind == kind; });
        if (given)
            print_error(std::string("warning: ") + command_name(kind) +
                        " needs a session authenticated with the administrator key (--key-number 2); the "
                        "reader ignores it in this one");
    }
}

} // namespace

int main(int argc, char **argv) {
    tool_options options;
    std::string text;
    switch (command_line_parse(argc, argv, options, text)) {
    case parse_outcome::answered: std::fputs(text.c_str(), stdout); return exit_success;
    case parse_outcome::bad_syntax: print_error(text); return exit_bad_arguments;
    case parse_outcome::run: break;
    }
    zelktcp_host::aes_key key{};
    if (options.key_number != 0) {
        key_origin origin = key_origin::library_default;
        bool file_readable_by_others = false;
        if (!key_choose(options.key_number, options.key_file, std::getenv(key_variable(options.key_number)),
                        key, origin, file_readable_by_others, text)) {
            print_error(text);
            return exit_bad_arguments;
        }
        if (file_readable_by_others)
            print_error("warning: key file '" + options.key_file +
                        "' is readable by other users; chmod 600 it");
        if (origin == key_origin::library_default)
            print_error(std::string("warning: using the library's default ") + key_name(options.key_number) +
                        ", which every host knows");
    }
    warn_admin_commands(options);
    const int exit_status = session_run(options, key);
    OPENSSL_cleanse(key.data(), key.size());
    return exit_status;
}
