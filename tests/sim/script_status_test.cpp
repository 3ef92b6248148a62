// The exit status of a script run: the number of its failed lines, at most 100, unless --keep-going.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/free_port.h"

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
        const std::string directory = make_test_directory();
        // Reader 0 is the one reader configured, which is why "remove 9" fails in the third case.
        write_text_file(directory + "/sim.toml",
                        "[[readers]]\nindex = 0\nport = " + std::to_string(free_tcp_port()) + "\n");
        const std::string script = directory + "/script.txt";
        write_text_file(script, c.script);
        // Four of the five scripts have no quit, so those runs must end at the end of the script
        // for the wait to yield a status.
        std::vector<std::string> arguments = {"--config", directory + "/sim.toml", "--script", script,
                                              "--exit-on-eof"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        child_process process{};
        ASSERT_TRUE(child_start(ZELKTCP_SIM_PATH, arguments, {}, false, directory, "sim", process));
        EXPECT_EQ(c.status, child_wait(process, run_limit));
        const std::string errors = read_text_file(process.stderr_path);
        // Taken by value, since the placeholder is replaced in the copy and the table is const.
        for (std::string line : c.stderr_has) {
            // 8 is the length of {script}. An entry without the placeholder would make find return
            // npos and replace throw std::out_of_range, so each entry needs it once.
            line.replace(line.find("{script}"), 8, script);
            EXPECT_NE(std::string::npos, errors.find(line)) << "stderr lacks: " << line << "\n" << errors;
        }
        if (c.stderr_has.empty()) {
            EXPECT_EQ(std::string::npos, errors.find("failed")) << errors;
        }
        remove_test_directory(directory);
    }
}

TEST(script_status_test, keep_going_needs_a_script) {
    const std::string directory = make_test_directory();
    child_process process{};
    ASSERT_TRUE(child_start(ZELKTCP_SIM_PATH, {"--keep-going"}, {}, false, directory, "sim", process));
    // This 2 reports the refused option, not two failed lines: no script was given, so no line
    // could fail.
    EXPECT_EQ(2, child_wait(process, run_limit));
    const std::string errors = read_text_file(process.stderr_path);
    EXPECT_NE(std::string::npos, errors.find("--keep-going requires --script")) << errors;
    remove_test_directory(directory);
}

} // namespace
