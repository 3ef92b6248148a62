// A process that ends with its readers started and hosts connected ends promptly, with the status it
// chose, every time: the library's threads must not keep its exit waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <string>

#include "support/child_process.h"

namespace {

constexpr std::chrono::milliseconds exit_limit{2000};
constexpr std::chrono::milliseconds start_limit{30000};
constexpr int runs = 20;

struct exit_case {
    const char *name;
    const char *program;
    const char *ending; // "return" from main, or "exit" with status 3
    int status;
};

const exit_case exit_cases[] = {
    {.name = "linked, returning from main",
     .program = ZELKTCP_EXIT_CHILD_LINKED,
     .ending = "return",
     .status = 0},
    {.name = "linked, exit(3)", .program = ZELKTCP_EXIT_CHILD_LINKED, .ending = "exit", .status = 3},
    {.name = "loaded with dlopen, returning from main",
     .program = ZELKTCP_EXIT_CHILD_LOADED,
     .ending = "return",
     .status = 0},
    {.name = "loaded with dlopen, exit(3)",
     .program = ZELKTCP_EXIT_CHILD_LOADED,
     .ending = "exit",
     .status = 3},
};

// The cases run side by side, 20 rounds of one child each, so a round lasts about one scheduler pass.
TEST(exit_test, a_process_ending_with_readers_started_and_hosts_connected_exits_promptly) {
    const std::string directory = make_test_directory();
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        child_process children[std::size(exit_cases)];
        for (size_t i = 0; i < std::size(exit_cases); ++i) {
            const exit_case &c = exit_cases[i];
            ASSERT_TRUE(child_start(c.program, {c.ending}, {}, false, directory, "child" + std::to_string(i),
                                    children[i]));
        }
        for (size_t i = 0; i < std::size(exit_cases); ++i) {
            const exit_case &c = exit_cases[i];
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(wait_for_text(children[i].stderr_path, "hosts connected", start_limit))
                << read_text_file(children[i].stderr_path);
            EXPECT_EQ(child_wait(children[i], exit_limit), c.status)
                << "-1: still running after 2 s, or killed";
        }
        if (::testing::Test::HasFailure()) break;
    }
    remove_test_directory(directory);
}

} // namespace
