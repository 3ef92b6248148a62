// The exit status of a script run: the number of its failed lines, at most 100, unless --keep-going.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/sim_run.h"

namespace {

using namespace std::chrono_literals;

// Each table case runs the built simulator as a child process on a script written to a fresh
// directory, then compares its exit status and standard error with what the case expects. A last
// test starts it with --keep-going alone, which is refused. The limit bounds the wait for the
// child in both tests.
constexpr auto run_limit = 20s;

std::string repeated(const std::string &line, int times) {
    std::string text;
    for (int i = 0; i < times; ++i)
        text += line;
    return text;
}

struct script_case {
    const char *name;
    std::string script;
    std::vector<std::string> arguments; // after --config, --script and --exit-on-eof
    int status;
    // Each entry is looked for anywhere in standard error. An empty list is a check too: the word
    // "failed" must then not appear.
    std::vector<std::string> stderr_has; // {script} is the script's path
};

TEST(script_status_test, failed_lines_give_the_exit_status) {
    const script_case cases[] = {
        {.name = "no failure", .script = "status\n", .arguments = {}, .status = 0, .stderr_has = {}},
        {.name = "two failures",
         .script = "tag 0 zz\nstatus\njump\n",
         .arguments = {},
         .status = 2,
         .stderr_has = {"zelktcp-sim: {script}:1: tag: 'z' is not a hex digit",
                        "zelktcp-sim: {script}:3: unknown command 'jump'",
                        "zelktcp-sim: {script}: 2 lines failed\n"}},
        {.name = "a failure before quit",
         .script = "remove 9\nquit\n",
         .arguments = {},
         .status = 1,
         .stderr_has = {"zelktcp-sim: {script}:1: remove: reader 9 is not enabled\n",
                        "zelktcp-sim: {script}: 1 line failed\n"}},
        {.name = "more than 100 failures",
         .script = repeated("jump\n", 101),
         .arguments = {},
         .status = 100,
         .stderr_has = {"zelktcp-sim: {script}:101: unknown command 'jump'",
                        "zelktcp-sim: {script}: 101 lines failed\n"}},
        {.name = "keep going",
         .script = "tag 0 @\n",
         .arguments = {"--keep-going"},
         .status = 0,
         .stderr_has = {"zelktcp-sim: {script}:1: tag: @ must be followed by the tag's characters\n",
                        "zelktcp-sim: {script}: 1 line failed\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim_run sim;
        sim_options options;
        options.script = c.script;
        options.arguments = {"--exit-on-eof"};
        options.arguments.insert(options.arguments.end(), c.arguments.begin(), c.arguments.end());
        options.console = false;
        ASSERT_TRUE(sim.start(options)) << sim.err();
        EXPECT_EQ(c.status, sim.wait(run_limit));
        const std::string errors = sim.err();
        const std::string script = sim.file("script.txt");
        for (std::string line : c.stderr_has) {
            line.replace(line.find("{script}"), 8, script);
            EXPECT_NE(std::string::npos, errors.find(line)) << "stderr lacks: " << line << "\n" << errors;
        }
        if (c.stderr_has.empty()) {
            EXPECT_EQ(std::string::npos, errors.find("failed")) << errors;
        }
    }
}

TEST(script_status_test, keep_going_needs_a_script) {
    sim_run sim;
    ASSERT_TRUE(sim.start(sim_arguments_only({"--keep-going"})));
    EXPECT_EQ(2, sim.wait(run_limit));
    const std::string errors = sim.err();
    EXPECT_NE(std::string::npos, errors.find("--keep-going requires --script")) << errors;
}

} // namespace
