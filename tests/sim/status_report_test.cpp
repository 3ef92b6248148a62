// The status command of a whole simulator run: host presence, the faults and busy the simulator has set,
// and one reader on its own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/sim_run.h"

namespace {

using namespace std::chrono_literals;

// Plays one script to a simulator with two readers and compares what it printed with a single
// block of expected text. The script changes reader 0's faults and busy between its status
// commands, so each report depends on the lines before it. A last status for a reader that was not
// configured must show up on standard error and in the exit code.
constexpr auto run_limit = 20s;

TEST(status_report_test, status_follows_faults_and_busy) {
    sim_run sim;
    sim_options options;
    // This configured fault is the 1 in the first report. The script's own fault makes it 2, and
    // "fault all clear" removes both, giving 0.
    options.readers = {{0, 0, "[[readers.faults]]\naction = \"drop\"\ndirection = \"to-host\"\n"},
                       {7, 0, ""}};
    options.script = "status 0\n"
                     "fault 0 corrupt to-reader\n"
                     "busy 0 on\n"
                     "status 0\n"
                     "fault all clear\n"
                     "busy 0 off\n"
                     "status\n"
                     "status 5\n"
                     "quit\n";
    options.console = false;
    ASSERT_TRUE(sim.start(options)) << sim.err();
    EXPECT_EQ(1, sim.wait(run_limit));
    const std::string out = sim.out();
    const std::string port = std::to_string(sim.port(0));
    const std::string other_port = std::to_string(sim.port(1));
    // Pads the port to five columns: 8080 gets one space, 40001 none.
    const std::string pad0(5 - port.size(), ' ');
    const std::string pad7(5 - other_port.size(), ' ');
    const std::string idle = " host none                  link closed        host-present no  ";
    const std::string expected =
        "sim RDR00 port " + pad0 + port + idle + "faults 1 busy no  led none buzzer none\n" +
        "sim RDR00 fault corrupt to-reader added\n" + "sim RDR00 busy on\n" + "sim RDR00 port " + pad0 +
        port + idle + "faults 2 busy yes led none buzzer none\n" + "sim faults of every reader cleared\n" +
        "sim RDR00 busy off\n" + "sim status: readers started\n" + "sim RDR00 port " + pad0 + port + idle +
        "faults 0 busy no  led none buzzer none\n" + "sim RDR07 port " + pad7 + other_port + idle +
        "faults 0 busy no  led none buzzer none\n";
    // One search for the whole block also fails if a stray line comes between.
    EXPECT_NE(std::string::npos, out.find(expected)) << "expected:\n" << expected << "stdout:\n" << out;
    const std::string errors = sim.err();
    EXPECT_NE(std::string::npos, errors.find("script.txt:8: status: reader 5 is not enabled\n")) << errors;
}

} // namespace
