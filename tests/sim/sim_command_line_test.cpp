// The built zelktcp-sim's command line: --version, errors as one prefixed line with the usage status, the
// option meant after a mistyped one, and running without a console.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "support/sim_run.h"

namespace {

using namespace std::chrono_literals;

// Each test starts the built simulator as a child process in a fresh directory and judges it by
// its exit status and captured output. The error and version runs end by themselves. The runs
// without a console keep going, so the test waits for the serving line, connects as a host and
// then stops the child. This limit bounds each of those waits.
constexpr auto run_limit = 20s;
// Unknown options, stray arguments and files that do not exist are all expected to end with this
// same status.
constexpr int usage_status = 2;

struct command_line_case {
    const char *name;
    std::vector<std::string> arguments;
    const char *error_has; // part of the one error line
};

TEST(SimCommandLine, ErrorsAreOnePrefixedLineWithTheUsageStatus) {
    const command_line_case cases[] = {
        {"unknown option", {"--colour"}, "--colour"},
        {"config file that does not exist", {"--config", "/nonexistent/sim.toml"}, "/nonexistent/sim.toml"},
        {"config option without its file", {"--config"}, "--config"},
        {"script file that does not exist",
         {"--script", "/nonexistent/script.txt"},
         "/nonexistent/script.txt"},
        {"argument that is not an option", {"extra"}, "extra"},
        {"mistyped option", {"--confg", "lab.toml"}, "unknown option --confg, did you mean --config?"},
        {"mistyped option with its value", {"--detial=1"}, "unknown option --detial, did you mean --detail?"},
        {"option in capitals", {"--NO-CONSOLE"}, "unknown option --NO-CONSOLE, did you mean --no-console?"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim_run sim;
        ASSERT_TRUE(sim.start(sim_arguments_only(c.arguments)));
        EXPECT_EQ(usage_status, sim.wait(run_limit));
        const std::string err = sim.err();
        EXPECT_EQ(0u, err.rfind("zelktcp-sim: ", 0)) << err;
        EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
        EXPECT_NE(std::string::npos, err.find(c.error_has)) << err;
        EXPECT_NE(std::string::npos, err.find("--help lists the options")) << err;
        EXPECT_EQ("", sim.out());
    }
}

// Every long option --help lists is the one suggested when its last letter is missing.
TEST(SimCommandLine, EveryOptionIsSuggestedAfterATypo) {
    sim_run help;
    ASSERT_TRUE(help.start(sim_arguments_only({"--help"})));
    ASSERT_EQ(0, help.wait(run_limit));
    std::vector<std::string> options;
    std::istringstream lines(help.out());
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first.rfind('-', 0) != 0) continue;
        std::istringstream names(first);
        std::string name;
        while (std::getline(names, name, ','))
            if (name.rfind("--", 0) == 0) options.push_back(name);
    }
    ASSERT_GE(options.size(), 13u) << help.out();
    for (const auto &option : options) {
        SCOPED_TRACE(option);
        const std::string typo = option.substr(0, option.size() - 1);
        sim_run sim;
        sim.directory = help.directory;
        ASSERT_TRUE(sim.start(sim_arguments_only({typo})));
        EXPECT_EQ(usage_status, sim.wait(run_limit));
        std::string expected = "zelktcp-sim: unknown option " + typo;
        expected += ", did you mean " + option;
        expected += "? (--help lists the options)\n";
        EXPECT_EQ(expected, sim.err());
    }
}

TEST(SimCommandLine, VersionIsNameAndVersion) {
    sim_run sim;
    ASSERT_TRUE(sim.start(sim_arguments_only({"--version"})));
    EXPECT_EQ(0, sim.wait(run_limit));
    EXPECT_EQ("zelktcp-sim 2.0.0\n", sim.out());
    EXPECT_EQ("", sim.err());
}

// The cases differ in what standard input is: a pipe holding a command, /dev/null or a closed
// descriptor. The flag is needed just for the pipe, as the other two are expected to run without a
// console by themselves.
struct no_console_case {
    const char *name;
    const char *shell_input; // redirection of the simulator's standard input by the shell, or null
    bool flag;               // --no-console given
    bool stdin_pipe;         // a pipe that offers "quit", which must not be read
};

// Started without a console, the simulator reads no command and serves until SIGTERM.
TEST(SimCommandLine, WithoutAConsoleServesUntilSigterm) {
    const no_console_case cases[] = {
        {.name = "--no-console beside a pipe with quit in it",
         .shell_input = nullptr,
         .flag = true,
         .stdin_pipe = true},
        {.name = "standard input /dev/null", .shell_input = nullptr, .flag = false, .stdin_pipe = false},
        {.name = "standard input closed", .shell_input = "<&-", .flag = false, .stdin_pipe = false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim_run sim;
        sim_options options;
        if (c.flag) options.arguments = {"--no-console"};
        // The shell hands its own arguments on to the simulator.
        if (c.shell_input != nullptr)
            options.launcher = {"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" ") + c.shell_input};
        options.console = c.stdin_pipe;
        options.serving = "";
        ASSERT_TRUE(sim.start(options));
        if (c.stdin_pipe) {
            ASSERT_TRUE(sim.command("quit"));
        }
        ASSERT_TRUE(
            sim.wait_line("sim running without a console; serving until SIGINT or SIGTERM\n", run_limit))
            << sim.out() << sim.err();

        // Still serving: a host connects and the reader greets it.
        const int host = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(sim.port());
        EXPECT_EQ(0, connect(host, reinterpret_cast<sockaddr *>(&address), sizeof address));
        EXPECT_TRUE(sim.wait_line("sim RDR00 host connected\n", run_limit)) << sim.out();
        close(host);

        EXPECT_EQ(0, sim.stop(run_limit));
        EXPECT_EQ(std::string::npos, sim.out().find("sim console input ended"));
    }
}

} // namespace
