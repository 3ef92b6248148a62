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
#include "support/child_process.h"
#include "support/free_port.h"

namespace {

using namespace std::chrono_literals;

constexpr auto run_limit = 20s;

struct detail_line {
    const char *line;
    bool parsed;
    unsigned long detail;
    const char *error;
};

TEST(trace_detail_test, detail_command_takes_0_to_3) {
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
        const uint16_t port = free_tcp_port();
        const std::string directory = make_test_directory();
        write_text_file(directory + "/sim.toml",
                        "[[readers]]\nindex = 0\nport = " + std::to_string(port) + "\n");
        std::vector<std::string> arguments = {"--config", directory + "/sim.toml", "--exit-on-eof"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        child_process process{};
        ASSERT_TRUE(child_start(ZELKTCP_SIM_PATH, arguments, {}, true, directory, "sim", process));
        ASSERT_TRUE(wait_for_text(process.stdout_path, "sim serving readers", run_limit));
        const int host = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        ASSERT_EQ(0, connect(host, reinterpret_cast<sockaddr *>(&address), sizeof address));
        // The callback's line follows the library's own lines of the new connection.
        ASSERT_TRUE(wait_for_text(process.stdout_path, "sim RDR00 host connected", run_limit));
        const std::string quit = "quit\n";
        ASSERT_EQ(static_cast<ssize_t>(quit.size()), write(process.stdin_write, quit.data(), quit.size()));
        EXPECT_EQ(0, child_wait(process, run_limit));
        close(process.stdin_write);
        close(host);
        const std::string out = read_text_file(process.stdout_path);
        EXPECT_EQ(c.library_lines, out.find("RDR00:New connection") != std::string::npos) << out;
        remove_test_directory(directory);
    }
}

TEST(trace_detail_test, bad_detail_option_is_a_usage_error) {
    const std::string directory = make_test_directory();
    child_process process{};
    ASSERT_TRUE(child_start(ZELKTCP_SIM_PATH, {"--detail", "4"}, {}, false, directory, "sim", process));
    EXPECT_EQ(2, child_wait(process, run_limit));
    const std::string errors = read_text_file(process.stderr_path);
    EXPECT_NE(std::string::npos, errors.find("must be 0, 1, 2 or 3")) << errors;
    remove_test_directory(directory);
}

} // namespace
