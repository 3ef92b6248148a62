// The status command of a whole simulator run: host presence, the faults and busy the simulator has set,
// and one reader on its own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/child_process.h"
#include "support/free_port.h"

namespace {

using namespace std::chrono_literals;

constexpr auto run_limit = 20s;

// No host connects in this run, so the only things that change between the status lines are the
// fault count and the busy flag set by the script.
TEST(status_report_test, status_follows_faults_and_busy) {
    const std::string directory = make_test_directory();
    const std::string port = std::to_string(free_tcp_port());
    const std::string other_port = std::to_string(free_tcp_port());
    // In TOML a [[readers.faults]] table belongs to the latest [[readers]] entry, so it must stand
    // before reader 7's entry. Reader 0 thus starts with one fault.
    write_text_file(directory + "/sim.toml", "[[readers]]\nindex = 0\nport = " + port +
                                                 "\n[[readers.faults]]\naction = \"drop\"\ndirection = "
                                                 "\"to-host\"\n[[readers]]\nindex = 7\nport = " +
                                                 other_port + "\n");
    write_text_file(directory + "/script.txt", "status 0\n"
                                               "fault 0 corrupt to-reader\n"
                                               "busy 0 on\n"
                                               "status 0\n"
                                               "fault all clear\n"
                                               "busy 0 off\n"
                                               "status\n"
                                               "status 5\n"
                                               "quit\n");
    child_process process{};
    ASSERT_TRUE(child_start(ZELKTCP_SIM_PATH,
                            {"--config", directory + "/sim.toml", "--script", directory + "/script.txt"}, {},
                            false, directory, "sim", process));
    EXPECT_EQ(1, child_wait(process, run_limit));
    const std::string out = read_text_file(process.stdout_path);
    // Ports are right-aligned in five columns: 8080 gets one space, 40123 none. No port has more
    // than five digits, so the subtraction cannot wrap.
    const std::string pad0(5 - port.size(), ' ');
    const std::string pad7(5 - other_port.size(), ' ');
    const std::string idle = " host none                  link closed        host-present no  ";
    // One continuous text, so an extra or misplaced line in between fails the test. Reader 0's
    // faults go from 1 (config) to 2 (script) to 0, which shows that "fault all clear" also
    // removes the configured one.
    const std::string expected =
        "sim RDR00 port " + pad0 + port + idle + "faults 1 busy no  led none buzzer none\n" +
        "sim RDR00 fault corrupt to-reader added\n" + "sim RDR00 busy on\n" + "sim RDR00 port " + pad0 +
        port + idle + "faults 2 busy yes led none buzzer none\n" + "sim faults of every reader cleared\n" +
        "sim RDR00 busy off\n" + "sim status: readers started\n" + "sim RDR00 port " + pad0 + port + idle +
        "faults 0 busy no  led none buzzer none\n" + "sim RDR07 port " + pad7 + other_port + idle +
        "faults 0 busy no  led none buzzer none\n";
    EXPECT_NE(std::string::npos, out.find(expected)) << "expected:\n" << expected << "stdout:\n" << out;
    const std::string errors = read_text_file(process.stderr_path);
    EXPECT_NE(std::string::npos, errors.find("script.txt:8: status: reader 5 is not enabled\n")) << errors;
    remove_test_directory(directory);
}

} // namespace
