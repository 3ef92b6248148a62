// How much the library prints: --detail and the detail command.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "commands/command_table.h"
#include "support/sim_run.h"

namespace {

using namespace std::chrono_literals;

// Checks the detail level first in the command parser alone, then in whole simulator runs started
// with the --detail option. The parser test needs no process. The run tests open a bare TCP
// connection to make the library print, or pass a bad level and expect the start to end in a usage
// error.
constexpr auto run_limit = 20s;

struct detail_line {
    const char *line;
    bool parsed;
    // Compared only when the line parses; the 0 in refused rows is a filler.
    unsigned long detail;
    const char *error;
};

TEST(trace_detail_test, detail_command_takes_0_to_3) {
    // The level is matched as text, not just as a number: "01" is refused although its value would
    // be 1.
    const detail_line cases[] = {
        {"detail 0", true, 0, ""},
        {"detail 2", true, 2, ""},
        {"detail 3", true, 3, ""},
        {"detail", false, 0, "detail: missing LEVEL (0, 1, 2 or 3)"},
        {"detail 4", false, 0, "detail: LEVEL must be 0, 1, 2 or 3, not '4'"},
        {"detail 01", false, 0, "detail: LEVEL must be 0, 1, 2 or 3, not '01'"},
        {"detail 1 2", false, 0, "detail: unexpected '2'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        console_command command{};
        std::string error;
        EXPECT_EQ(c.parsed, command_parse(c.line, command, error));
        // Accepted lines are checked too: they must leave the error text empty.
        EXPECT_EQ(c.error, error);
        if (c.parsed) {
            EXPECT_EQ(command_kind::detail, command.kind);
            EXPECT_EQ(c.detail, command.number);
        }
    }
}

struct detail_run {
    const char *name;
    std::vector<std::string> arguments;
    bool library_lines; // the library's "RDR00:" lines of a connection are shown
};

TEST(trace_detail_test, detail_0_hides_the_library_lines) {
    const detail_run cases[] = {
        {"default", {}, true},
        {"--detail 2", {"--detail", "2"}, true},
        {"--detail 3", {"--detail", "3"}, true},
        {"--detail 0", {"--detail", "0"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim_run sim;
        sim_options options;
        options.arguments = {"--exit-on-eof"};
        options.arguments.insert(options.arguments.end(), c.arguments.begin(), c.arguments.end());
        ASSERT_TRUE(sim.start(options)) << sim.err();
        // Connecting is enough to get the library's lines, so no HELO is read or answered.
        const int host = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(sim.port());
        ASSERT_EQ(0, connect(host, reinterpret_cast<sockaddr *>(&address), sizeof address));
        // The callback's line follows the library's own lines of the new connection.
        ASSERT_TRUE(sim.wait_line("sim RDR00 host connected", run_limit));
        // The host socket stays open until the simulator has ended, so the output holds no
        // disconnect caused by the test.
        EXPECT_EQ(0, sim.quit(run_limit));
        close(host);
        const std::string out = sim.out();
        // Checks both ways: the line must be there at levels 2, 3 and the default, and must be
        // missing at 0.
        EXPECT_EQ(c.library_lines, out.find("RDR00:New connection") != std::string::npos) << out;
    }
}

TEST(trace_detail_test, bad_detail_option_is_a_usage_error) {
    sim_run sim;
    ASSERT_TRUE(sim.start(sim_arguments_only({"--detail", "4"})));
    // The simulator ends by itself with 2, without a quit.
    EXPECT_EQ(2, sim.wait(run_limit));
    const std::string errors = sim.err();
    EXPECT_NE(std::string::npos, errors.find("must be 0, 1, 2 or 3")) << errors;
}

} // namespace
