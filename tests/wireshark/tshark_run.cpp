/*
 * Runs tshark as a child process and turns its field listing into rows of strings. tshark_path
 * searches the PATH, tshark_start runs the program through env with a home of its own, and
 * tshark_read_fields builds the arguments, waits for the end and parses the output file. The frame
 * number is asked for as an extra first column, which becomes the key of the row.
 */
#include "tshark_run.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

namespace {

using namespace std::chrono_literals;

constexpr auto read_limit = 60s;
constexpr char environment_program[] = "/usr/bin/env";

// Keeps empty parts: "a\t\t" gives "a", "" and "". An empty text gives no parts at all.
std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        parts.push_back(part);
    // getline drops an empty last part, which is an empty last field
    if (!text.empty() && text.back() == separator) parts.emplace_back();
    return parts;
}

} // namespace

std::string tshark_path() {
    const char *path = std::getenv("PATH");
    for (const auto &directory : split(path != nullptr ? path : "/usr/bin", ':')) {
        const std::string candidate = directory + "/tshark";
        // An empty PATH entry would turn into "/tshark" in the root directory, so it is passed
        // over.
        if (!directory.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

bool tshark_start(const std::vector<std::string> &arguments, const std::string &directory,
                  const std::string &name, child_process &child) {
    // env sets HOME in place; child_start's own variables would only be added beside the test's HOME.
    std::vector<std::string> command{"HOME=" + directory, "XDG_CONFIG_HOME=" + directory + "/config",
                                     tshark_path()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return child_start(environment_program, command, {}, false, directory, name, child);
}

bool tshark_read_fields(const std::string &capture, const std::vector<std::string> &fields,
                        const std::vector<std::string> &options, const std::string &directory,
                        decoded_fields &decoded) {
    std::vector<std::string> arguments{"-n", "-r", capture, "-X", "lua_script:" ZELKTCP_DISSECTOR_PATH};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(),
                     {"-T", "fields", "-E", "occurrence=a", "-E", "aggregator=,", "-e", "frame.number"});
    for (const auto &field : fields)
        arguments.insert(arguments.end(), {"-e", field});
    child_process tshark{};
    if (!tshark_start(arguments, directory, "tshark-read", tshark)) return false;
    const int status = child_wait(tshark, read_limit);
    decoded.errors = read_text_file(tshark.stderr_path);
    decoded.rows.clear();
    for (const auto &line : split(read_text_file(tshark.stdout_path), '\n')) {
        std::vector<std::string> values = split(line, '\t');
        // For 16 fields a row has 17 columns. The empty line after the last newline splits into
        // none and is dropped here, so front() below has an element.
        if (values.size() != fields.size() + 1) continue;
        const int frame_number = std::atoi(values.front().c_str());
        // Without the frame number, values[i] belongs to fields[i].
        values.erase(values.begin());
        decoded.rows[frame_number] = values;
    }
    // A positive exit status still counts as a finished run, with whatever rows were printed.
    return status >= 0;
}
