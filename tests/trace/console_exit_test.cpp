// A process whose standard output nobody reads ends promptly, whether it returns from main with its readers
// started or shuts the library down on SIGTERM: no library thread waits for standard output, and the
// console gives it a bounded time at the end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/child_process.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr auto ready_limit = 30s;
// The shutdown drains for half a second; the rest allows for a machine running other tests side by side.
constexpr auto end_limit = 3000ms;

// What the child writes to standard error until `needle` appears or `limit` passes.
std::string stderr_until(int read_end, const std::string &needle, std::chrono::milliseconds limit) {
    const auto deadline = clock_type::now() + limit;
    std::string text;
    while (text.find(needle) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        pollfd watched = {read_end, POLLIN, 0};
        if (left.count() <= 0 || poll(&watched, 1, static_cast<int>(left.count())) <= 0) break;
        char chunk[256];
        const ssize_t count = read(read_end, chunk, sizeof chunk);
        if (count <= 0) break;
        text.append(chunk, static_cast<size_t>(count));
    }
    return text;
}

struct exit_case {
    const char *name;
    const char *ending;
};

const exit_case exit_cases[] = {
    {"returning from main with the readers started", "return"},
    {"shutting down on SIGTERM", "sigterm"},
};

TEST(console_exit_test, a_process_whose_standard_output_nobody_reads_still_serves_and_ends_promptly) {
    for (const exit_case &c : exit_cases) {
        SCOPED_TRACE(c.name);
        int out[2];
        int err[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        char *arguments[] = {const_cast<char *>(ZELKTCP_CONSOLE_EXIT_CHILD), const_cast<char *>(c.ending),
                             nullptr};
        child_process child;
        ASSERT_EQ(posix_spawn(&child.pid, arguments[0], &actions, nullptr, arguments, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        const std::string said = stderr_until(err[0], "served with standard output blocked", ready_limit);
        const bool ready = said.find("served with standard output blocked") != std::string::npos;
        if (ready && std::string(c.ending) == "sigterm") kill(child.pid, SIGTERM);
        const auto start = clock_type::now();
        const int status = child_wait(child, ready ? end_limit : 1ms);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start);
        close(out[0]);
        close(err[0]);
        ASSERT_TRUE(ready) << "the child did not serve its second host: " << said;
        EXPECT_EQ(status, 0) << "-1: still running after " << end_limit.count() << " ms, or killed";
        EXPECT_LT(took, end_limit);
    }
}

} // namespace
