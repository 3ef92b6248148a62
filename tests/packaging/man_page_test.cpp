// The sections of the simulator's man page that --help does not give are written by hand
// (tools/sim/zelktcp-sim.h2m): they must name every command the console knows.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "commands/command_table.h"

namespace {

std::string file_text(const char *path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The text of a help2man section, from its "[NAME]" line to the next section's.
std::string section(const std::string &text, const std::string &name) {
    const std::string heading = "\n[" + name + "]\n";
    const size_t begin = text.find(heading);
    if (begin == std::string::npos) return {};
    const size_t first = begin + heading.size();
    const size_t end = text.find("\n[", first);
    return text.substr(first, end == std::string::npos ? std::string::npos : end - first);
}

// A command is the bold start of an item's tag: ".B stop" or, beside another command, "\fBstart".
bool describes(const std::string &commands, std::string_view name) {
    for (const std::string opening : {"\n.B ", "\\fB"}) {
        const std::string start = opening + std::string(name);
        for (size_t at = commands.find(start); at != std::string::npos; at = commands.find(start, at + 1)) {
            const char after = at + start.size() < commands.size() ? commands[at + start.size()] : '\n';
            if (after == ' ' || after == '\\' || after == '\n') return true;
        }
    }
    return false;
}

TEST(man_page_test, the_simulator_page_describes_every_console_command) {
    const std::string commands = section(file_text(ZELKTCP_SIM_MAN_SECTIONS), "CONSOLE COMMANDS");
    ASSERT_FALSE(commands.empty()) << ZELKTCP_SIM_MAN_SECTIONS << " has no [CONSOLE COMMANDS] section";
    for (const std::string_view name : command_names_starting(""))
        EXPECT_TRUE(describes(commands, name))
            << "the man page does not describe the console command " << name;
}

} // namespace
