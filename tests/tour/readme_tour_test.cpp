// The README's tour, step by step, with the commands and outputs as the README shows them: the simulator
// with its default configuration, console and dashboard, the host tool in a plain and an authenticated
// session, a tag presented at the console, and the wrong administrator key.
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/free_port.h"
#include "support/running_child.h"
#include "support/sim_run.h"

namespace {

using namespace std::chrono_literals;

constexpr auto start_limit = 20s;
constexpr auto step_limit = 20s;
constexpr auto probe_limit = 2s;
const char host_tool_in_readme[] = "build/tools/host/zelktcp-host";
constexpr uint16_t dashboard_port = 8080; // --http without an address
const char dashboard_line[] = "sim http http://127.0.0.1:8080/";

// A host tool command of the tour: its words after the program, the environment the README sets, and what
// it prints.
struct tour_step {
    const char *name;
    std::vector<std::string> arguments;
    environment_list environment;
    const char *console; // typed at the simulator's console once the tool is connected; null for nothing
    const char *reader;  // the reader the tool talks to, for the console's wait
    int exit_status;     // -1: listens until stopped
    const char *output;  // all of standard output; for a listening tool, the line it must print
    const char *error;   // part of standard error
    const char *readme;  // the README's text of this step, verbatim
};

std::string joined(const std::vector<std::string> &words) {
    std::string text = host_tool_in_readme;
    for (const auto &word : words)
        text += " " + word;
    return text;
}

// True when something answers on 127.0.0.1:`port`. Old connections that still hold the port do not
// count: the HTTP server binds it all the same.
bool port_listened(uint16_t port) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(probe_limit);
    client.set_read_timeout(probe_limit);
    const auto result = client.Get("/");
    return result || result.error() != httplib::Error::Connection;
}

TEST(ReadmeTour, RunsAsWritten) {
    const std::string readme = read_text_file(std::string(ZELKTCP_SOURCE_DIR) + "/README.md");
    ASSERT_FALSE(readme.empty());
    const std::string run_script = read_text_file(std::string(ZELKTCP_SOURCE_DIR) + "/scripts/run.sh");
    EXPECT_NE(std::string::npos, run_script.find("--target zelktcp-sim zelktcp-host"))
        << "scripts/run.sh must build the host tool the tour runs:\n"
        << run_script;
    EXPECT_NE(std::string::npos, run_script.find("exec build/tools/sim/zelktcp-sim \"$@\"")) << run_script;
    for (uint16_t port = 4001; port <= 4004; ++port) {
        if (!tcp_port_free(port)) GTEST_SKIP() << "port " << port << " is in use: the tour needs 4001-4004";
    }
    if (port_listened(dashboard_port)) GTEST_SKIP() << "port 8080 is in use: the tour's dashboard needs it";
    EXPECT_NE(std::string::npos, readme.find("    scripts/run.sh --http\n")) << "the README lacks the start";
    EXPECT_NE(std::string::npos, readme.find(std::string("`") + dashboard_line + "`"))
        << "the README lacks: " << dashboard_line;

    const tour_step steps[] = {
        {.name = "plain session",
         .arguments = {"127.0.0.1:4001", "identity", "version", "reader-id"},
         .environment = {},
         .console = nullptr,
         .reader = "0",
         .exit_status = 0,
         .output = "identity: tq48/RDR\nversion: 01 00 00\nreader-id: 00 00 00 00 00 01\n",
         .error = "",
         .readme = "    identity: tq48/RDR\n    version: 01 00 00\n    reader-id: 00 00 00 00 00 01\n"},
        {.name = "listening in the plain session",
         .arguments = {"127.0.0.1:4001", "listen", "--seconds", "60"},
         .environment = {},
         .console = "tag 0 04A1B2C3",
         .reader = "0",
         .exit_status = -1,
         .output = "tag presented: 04 A1 B2 C3\n",
         .error = "",
         .readme = "The listening host prints `tag presented: 04 A1 B2 C3`."},
        {.name = "listening in an authenticated session",
         .arguments = {"127.0.0.1:4002", "--key-number", "1", "listen", "--seconds", "60"},
         .environment = {},
         .console = "tag 1 @AB1",
         .reader = "1",
         .exit_status = -1,
         .output = "tag presented: 41 42 31\n",
         .error = "zelktcp-host: warning: using the library's default operator key",
         .readme = "`tag 1 @AB1` in the simulator's console give `tag presented: 41 42 31`"},
        {.name = "wrong administrator key",
         .arguments = {"127.0.0.1:4003", "--key-number", "2", "version"},
         .environment = {{"ZELKTCP_ADMIN_KEY", "000102030405060708090A0B0C0D0E0F"}},
         .console = nullptr,
         .reader = "2",
         .exit_status = 5,
         .output = "",
         .error =
             "zelktcp-host: authentication with key number 2: the reader refused HELO-Auth step 2: the key "
             "is wrong",
         .readme = "fails with a clear message and exit status 5"},
    };

    // The default configuration: no file.
    sim_run sim;
    sim_options options;
    options.config = false;
    options.arguments = {"--http"};
    options.serving =
        "sim serving readers 0 on 4001, 1 on 4002, 2 on 4003, 3 on 4004 (help lists the commands)\n";
    ASSERT_TRUE(sim.start(options)) << sim.err();
    EXPECT_TRUE(sim.wait_line(std::string(dashboard_line) + "\n", start_limit)) << sim.out();
    // The printed address opens the dashboard.
    httplib::Client http("127.0.0.1", dashboard_port);
    http.set_read_timeout(step_limit);
    const auto page = http.Get("/");
    ASSERT_TRUE(page) << httplib::to_string(page.error());
    EXPECT_EQ(200, page->status);
    EXPECT_NE(std::string::npos, page->body.find("<title>zelktcp-sim readers</title>"))
        << page->body.substr(0, 400);

    int index = 0;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_NE(std::string::npos, readme.find(step.readme)) << "the README lacks: " << step.readme;
        if (step.environment.empty()) {
            EXPECT_NE(std::string::npos, readme.find("    " + joined(step.arguments) + "\n"))
                << "the README lacks the command: " << joined(step.arguments);
        } else {
            EXPECT_NE(std::string::npos,
                      readme.find(step.environment[0].first + "=" + step.environment[0].second +
                                  " \\\n        " + joined(step.arguments) + "\n"))
                << "the README lacks the command: " << joined(step.arguments);
        }
        running_child tool{step_limit};
        const std::string name = "host" + std::to_string(index++);
        ASSERT_TRUE(child_start(ZELKTCP_HOST_TOOL_PATH, step.arguments, step.environment, false, sim.folder(),
                                name, tool.process));
        if (step.console != nullptr) {
            // wait holds the tag back until the tool's session is open, as a person waits for the prompt.
            ASSERT_TRUE(sim.command(std::string("wait ") + step.reader + " 20s\n" + step.console));
        }
        if (step.exit_status < 0) {
            EXPECT_TRUE(wait_for_text(tool.process.stdout_path, step.output, step_limit))
                << read_text_file(tool.process.stdout_path) << read_text_file(tool.process.stderr_path);
            tool.stop();
        } else {
            EXPECT_EQ(step.exit_status, tool.wait(step_limit)) << read_text_file(tool.process.stderr_path);
            EXPECT_EQ(step.output, read_text_file(tool.process.stdout_path))
                << read_text_file(tool.process.stderr_path);
        }
        EXPECT_NE(std::string::npos, read_text_file(tool.process.stderr_path).find(step.error))
            << read_text_file(tool.process.stderr_path);
    }

    // quit ends it, as the README says.
    EXPECT_EQ(0, sim.quit(step_limit)) << sim.err();
}

} // namespace
