// Whole runs of the built zelktcp-sim with the commands and settings that control its readers for a host's
// tests: a fault acting on a reply to zelktcp-host, a busy reader, the counters, a card, and faults from
// the configuration file, and a script's wait for an authenticating host's session, each against a host
// on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "support/sim_run.h"
#include "support/test_host.h"

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;

constexpr auto run_limit = 20s;
constexpr auto line_limit = 10s;
constexpr auto tool_limit = 10s;

const bytes helo_ok = {0x02, 0x50 /* HELO-OK: plain session */};

// Writes `commands` to the simulator, then waits until its standard output shows `answer`.
bool command_shows(const sim_run &sim, const std::string &commands, const std::string &answer) {
    return sim.command(commands) && sim.wait_line(answer, line_limit);
}

TEST(sim_control_run_test, fault_busy_counters_and_card_reach_a_host) {
    sim_run sim;
    ASSERT_TRUE(sim.start()) << sim.err();

    // The first I-Block to the host is the reply to version: it is dropped, and the tool waits in vain.
    ASSERT_TRUE(
        command_shows(sim, "fault 0 drop to-host kind=I count=1\n", "sim RDR00 fault drop to-host added\n"));
    child_process tool{};
    ASSERT_TRUE(child_start(ZELKTCP_HOST_TOOL_PATH, {"--timeout", "1000", sim.endpoint(), "version"}, {},
                            false, sim.directory, "host", tool));
    EXPECT_NE(0, child_wait(tool, tool_limit));
    EXPECT_NE(std::string::npos,
              read_text_file(tool.stderr_path).find("version: no reply with tag 02 in time"))
        << read_text_file(tool.stderr_path);
    EXPECT_TRUE(sim.wait_line("RDR00:Fault drop H>R\n", line_limit)) << sim.out();
    EXPECT_TRUE(command_shows(sim, "counters 0\n", "sim RDR00 counters connections 1 refused 0 "))
        << sim.out();
    EXPECT_TRUE(sim.wait_line(
        " commands 1 admin-refused 0 tags-sent 0 tags-dropped 0 idle-timeouts 0 faults 1\n", line_limit))
        << sim.out();

    // A busy reader accepts and closes at once, before its HELO.
    ASSERT_TRUE(command_shows(sim, "busy 0 on\n", "sim RDR00 busy on\n"));
    {
        test_host host;
        ASSERT_TRUE(host.connect_to(sim.port()));
        const bytes frame = host.receive_frame();
        EXPECT_TRUE(frame.empty()) << "received " << hex_of(frame);
        EXPECT_TRUE(host.wait_closed());
    }
    EXPECT_TRUE(command_shows(sim, "counters\n", " refused 1 ")) << sim.out();

    // Served again, a host with a session gets the card's tag event.
    ASSERT_TRUE(command_shows(sim, "busy 0 off\n", "sim RDR00 busy off\n"));
    test_host host;
    ASSERT_TRUE(host.connect_to(sim.port()));
    const bytes helo = host.receive_frame();
    ASSERT_EQ("08C0000000000001", hex_of(helo));
    ASSERT_TRUE(host.send_bytes(helo_ok));
    EXPECT_TRUE(command_shows(sim, "wait 0 10s\ncard 0 w26 100 12345\n", "Tag: 02C86073\n")) << sim.out();
    const bytes tag_event = {0x09,
                             0x80,
                             /* I-Block */ 0xB0,
                             0x00,
                             /* tag present */ 0x04, /* length */
                             0x02,
                             0xC8,
                             0x60,
                             0x73 /* facility 100, number 12345 in 26 bits */};
    bytes frame;
    std::string received;
    while (!(frame = host.receive_frame()).empty() && frame != tag_event)
        received += hex_of(frame) + "\n";
    EXPECT_EQ(hex_of(tag_event), hex_of(frame)) << "received before:\n" << received;

    EXPECT_EQ(0, sim.quit()) << sim.err();
}

// A fault of the configuration file is in place when the first host connects.
TEST(sim_control_run_test, fault_from_the_file_acts_on_the_first_host) {
    sim_run sim;
    sim_options options;
    options.top = "fault_seed = 7\n";
    options.readers = {
        {0, 0, "[[readers.faults]]\naction = \"close\"\ndirection = \"to-reader\"\nkind = \"HELO-OK\"\n"}};
    ASSERT_TRUE(sim.start(options)) << sim.err();
    test_host host;
    ASSERT_TRUE(host.connect_to(sim.port()));
    ASSERT_EQ("08C0000000000001", hex_of(host.receive_frame()));
    ASSERT_TRUE(host.send_bytes(helo_ok));
    EXPECT_TRUE(host.wait_closed());
    EXPECT_TRUE(sim.wait_line("RDR00:Fault close R<H\n", line_limit)) << sim.out();
    EXPECT_TRUE(command_shows(sim, "counters 0\n", " faults 1\n")) << sim.out();
    EXPECT_EQ(0, sim.quit()) << sim.err();
}

// The type byte of each frame the reader's trace shows it sending ("RDR00:H>R 08C0..." gives "C0").
std::vector<std::string> frame_types_to_host(const std::string &out) {
    std::vector<std::string> types;
    std::istringstream lines(out);
    std::string line;
    const std::string sent = "RDR00:H>R ";
    while (std::getline(lines, line)) {
        if (line.rfind(sent, 0) == 0 && line.size() >= sent.size() + 4)
            types.push_back(line.substr(sent.size() + 2, 2));
    }
    return types;
}

// The guide's script: wait for a host, then present a tag. With a host that authenticates, the reader counts
// it present from the first step on; the wait holds the tag back until the session is secure, so that it
// leaves as an Is-Block (A0), never as an I-Block (80) between the steps.
TEST(sim_control_run_test, a_script_waits_for_the_session_of_an_authenticating_host) {
    sim_run sim;
    sim_options options;
    options.script = "# demo.txt\nwait 0 60s\ntag 0 04A1B2C3\nsleep 2s\nremove 0\n";
    options.console = false;
    ASSERT_TRUE(sim.start(options)) << sim.err();
    child_process tool{};
    ASSERT_TRUE(child_start(ZELKTCP_HOST_TOOL_PATH,
                            {"--key-number", "1", sim.endpoint(), "listen", "--seconds", "20"}, {}, false,
                            sim.directory, "host", tool));
    EXPECT_TRUE(wait_for_text(tool.stdout_path, "tag presented: 04 A1 B2 C3\n", run_limit))
        << read_text_file(tool.stderr_path);
    EXPECT_TRUE(sim.wait_line("sim RDR00 tag removed\n", line_limit)) << sim.err();
    child_stop(tool, tool_limit);
    EXPECT_EQ(0, sim.stop(run_limit));

    const std::string out = sim.out();
    std::string types;
    for (const auto &type : frame_types_to_host(out))
        types += type + " ";
    EXPECT_EQ(std::string::npos, types.find("80")) << "an I-Block in a secure session: " << types;
    // The tag's TLV (B0 00 04 and the tag) is given a MAC: it went out secured.
    EXPECT_NE(std::string::npos, out.find("\nMAC(B0000404A1B2C3) -> ")) << out;
}

} // namespace
