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

#include "support/child_process.h"
#include "support/free_port.h"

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

// Every long option --help lists is the one suggested when its last letter is missing.
TEST(SimCommandLine, EveryOptionIsSuggestedAfterATypo) {
    const std::string directory = make_test_directory();
    child_process help{};
    ASSERT_TRUE(child_start(ZELKTCP_SIM_PATH, {"--help"}, {}, false, directory, "help", help));
    ASSERT_EQ(0, child_wait(help, run_limit));
    std::vector<std::string> options;
    std::istringstream lines(read_text_file(help.stdout_path));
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
    ASSERT_GE(options.size(), 13u) << read_text_file(help.stdout_path);
    for (const auto &option : options) {
        SCOPED_TRACE(option);
        const std::string typo = option.substr(0, option.size() - 1);
        child_process process{};
        ASSERT_TRUE(child_start(ZELKTCP_SIM_PATH, {typo}, {}, false, directory, "sim", process));
        EXPECT_EQ(usage_status, child_wait(process, run_limit));
        std::string expected = "zelktcp-sim: unknown option " + typo;
        expected += ", did you mean " + option;
        expected += "? (--help lists the options)\n";
        EXPECT_EQ(expected, read_text_file(process.stderr_path));
    }
    remove_test_directory(directory);
}

TEST(SimCommandLine, VersionIsNameAndVersion) {
    const std::string directory = make_test_directory();
    child_process process{};
    ASSERT_TRUE(child_start(ZELKTCP_SIM_PATH, {"--version"}, {}, false, directory, "sim", process));
    EXPECT_EQ(0, child_wait(process, run_limit));
    EXPECT_EQ("zelktcp-sim 2.0.0\n", read_text_file(process.stdout_path));
    EXPECT_EQ("", read_text_file(process.stderr_path));
    remove_test_directory(directory);
}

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
        const uint16_t port = free_tcp_port();
        const std::string directory = make_test_directory();
        write_text_file(directory + "/sim.toml",
                        "[[readers]]\nindex = 0\nport = " + std::to_string(port) + "\n");
        std::vector<std::string> sim_arguments = {"--config", directory + "/sim.toml"};
        if (c.flag) sim_arguments.emplace_back("--no-console");
        std::string program = ZELKTCP_SIM_PATH;
        std::vector<std::string> arguments = sim_arguments;
        if (c.shell_input != nullptr) {
            program = "/bin/sh";
            arguments = {"-c", std::string("exec \"$0\" \"$@\" ") + c.shell_input, ZELKTCP_SIM_PATH};
            arguments.insert(arguments.end(), sim_arguments.begin(), sim_arguments.end());
        }
        child_process process{};
        ASSERT_TRUE(child_start(program, arguments, {}, c.stdin_pipe, directory, "sim", process));
        if (c.stdin_pipe) {
            const std::string quit = "quit\n";
            ASSERT_EQ(static_cast<ssize_t>(quit.size()),
                      write(process.stdin_write, quit.data(), quit.size()));
        }
        ASSERT_TRUE(wait_for_text(process.stdout_path,
                                  "sim running without a console; serving until SIGINT or SIGTERM\n",
                                  run_limit))
            << read_text_file(process.stdout_path) << read_text_file(process.stderr_path);

        // Still serving: a host connects and the reader greets it.
        const int host = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        EXPECT_EQ(0, connect(host, reinterpret_cast<sockaddr *>(&address), sizeof address));
        EXPECT_TRUE(wait_for_text(process.stdout_path, "sim RDR00 host connected\n", run_limit))
            << read_text_file(process.stdout_path);
        close(host);

        EXPECT_EQ(0, child_stop(process, run_limit));
        if (c.stdin_pipe) close(process.stdin_write);
        EXPECT_EQ(std::string::npos, read_text_file(process.stdout_path).find("sim console input ended"));
        remove_test_directory(directory);
    }
}

} // namespace
