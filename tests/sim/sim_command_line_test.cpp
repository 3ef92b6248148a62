// The built zelktcp-sim's command line: --version, and errors as one prefixed line with the usage status.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;

constexpr auto run_limit = 20s;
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
        {"script file that does not exist", {"--script", "/nonexistent/script.txt"}, "/nonexistent/script.txt"},
        {"argument that is not an option", {"extra"}, "extra"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string directory = make_test_directory();
        child_process process{};
        ASSERT_TRUE(child_start(ZELKTCP_SIM_PATH, c.arguments, {}, false, directory, "sim", process));
        EXPECT_EQ(usage_status, child_wait(process, run_limit));
        const std::string err = read_text_file(process.stderr_path);
        EXPECT_EQ(0u, err.rfind("zelktcp-sim: ", 0)) << err;
        EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
        EXPECT_NE(std::string::npos, err.find(c.error_has)) << err;
        EXPECT_NE(std::string::npos, err.find("--help lists the options")) << err;
        EXPECT_EQ("", read_text_file(process.stdout_path));
        remove_test_directory(directory);
    }
}

TEST(SimCommandLine, VersionIsNameAndVersion) {
    const std::string directory = make_test_directory();
    child_process process{};
    ASSERT_TRUE(child_start(ZELKTCP_SIM_PATH, {"--version"}, {}, false, directory, "sim", process));
    EXPECT_EQ(0, child_wait(process, run_limit));
    EXPECT_EQ("zelktcp-sim 1.0.0\n", read_text_file(process.stdout_path));
    EXPECT_EQ("", read_text_file(process.stderr_path));
    remove_test_directory(directory);
}

} // namespace
