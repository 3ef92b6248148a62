// Whole runs of the built zelktcp-sim with the commands and settings that control its readers for a host's
// tests: a fault acting on a reply to zelktcp-host, a busy reader, the counters, a card, and faults from
// the configuration file, and a script's wait for an authenticating host's session, each against a host
// on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/child_process.h"
#include "support/free_port.h"
#include "support/test_host.h"

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;

constexpr auto run_limit = 20s;
constexpr auto line_limit = 10s;
constexpr auto tool_limit = 10s;

const bytes helo_ok = {0x02, 0x50 /* HELO-OK: plain session */};

// A simulator serving reader 0 on `port`, its commands written to a pipe. A test that fails half-way
// stops it when it leaves the scope, as its input stays open.
struct piped_sim {
    std::string directory;
    uint16_t port = 0;
    child_process process;
    bool ended = false;

    piped_sim() = default;
    piped_sim(const piped_sim &) = delete;
    piped_sim &operator=(const piped_sim &) = delete;
    ~piped_sim() {
        if (!ended && process.pid > 0) child_stop(process, run_limit);
    }
};

bool send_commands(const piped_sim &sim, const std::string &commands) {
    return write(sim.process.stdin_write, commands.data(), commands.size()) ==
           static_cast<ssize_t>(commands.size());
}

// Ends the simulator with quit and returns its exit status.
int quit_sim(piped_sim &sim) {
    if (!send_commands(sim, "quit\n")) return -1;
    close(sim.process.stdin_write);
    sim.ended = true;
    return child_wait(sim.process, run_limit);
}

// Starts the simulator with `top` before the reader's table in its configuration file and
// `reader_tables` after it; true once it serves.
bool start_sim(piped_sim &sim, const std::string &top = "", const std::string &reader_tables = "") {
    sim.directory = make_test_directory();
    sim.port = free_tcp_port();
    write_text_file(sim.directory + "/sim.toml", top + "[[readers]]\nindex = 0\nport = " +
                                                     std::to_string(sim.port) + "\n" + reader_tables);
    return child_start(ZELKTCP_SIM_PATH, {"--config", sim.directory + "/sim.toml"}, {}, true, sim.directory,
                       "sim", sim.process) &&
           wait_for_text(sim.process.stdout_path, "sim serving readers", line_limit);
}

// Writes `commands` to the simulator, then waits until its standard output shows `answer`.
bool command_shows(const piped_sim &sim, const std::string &commands, const std::string &answer) {
    return send_commands(sim, commands) && wait_for_text(sim.process.stdout_path, answer, line_limit);
}

TEST(sim_control_run_test, fault_busy_counters_and_card_reach_a_host) {
    piped_sim sim;
    ASSERT_TRUE(start_sim(sim)) << read_text_file(sim.process.stderr_path);
    const std::string out_path = sim.process.stdout_path;

    // The first I-Block to the host is the reply to version: it is dropped, and the tool waits in vain.
    ASSERT_TRUE(
        command_shows(sim, "fault 0 drop to-host kind=I count=1\n", "sim RDR00 fault drop to-host added\n"));
    child_process tool{};
    ASSERT_TRUE(child_start(ZELKTCP_HOST_TOOL_PATH,
                            {"--timeout", "1000", "127.0.0.1:" + std::to_string(sim.port), "version"}, {},
                            false, sim.directory, "host", tool));
    EXPECT_NE(0, child_wait(tool, tool_limit));
    EXPECT_NE(std::string::npos,
              read_text_file(tool.stderr_path).find("version: no reply with tag 02 in time"))
        << read_text_file(tool.stderr_path);
    EXPECT_TRUE(wait_for_text(out_path, "RDR00:Fault drop H>R\n", line_limit)) << read_text_file(out_path);
    EXPECT_TRUE(command_shows(sim, "counters 0\n", "sim RDR00 counters connections 1 refused 0 "))
        << read_text_file(out_path);
    EXPECT_TRUE(wait_for_text(
        out_path, " commands 1 admin-refused 0 tags-sent 0 tags-dropped 0 idle-timeouts 0 faults 1\n",
        line_limit))
        << read_text_file(out_path);

    // A busy reader accepts and closes at once, before its HELO.
    ASSERT_TRUE(command_shows(sim, "busy 0 on\n", "sim RDR00 busy on\n"));
    {
        test_host host;
        ASSERT_TRUE(host.connect_to(sim.port));
        const bytes frame = host.receive_frame();
        EXPECT_TRUE(frame.empty()) << "received " << hex_of(frame);
        EXPECT_TRUE(host.wait_closed());
    }
    EXPECT_TRUE(command_shows(sim, "counters\n", " refused 1 ")) << read_text_file(out_path);

    // Served again, a host with a session gets the card's tag event.
    ASSERT_TRUE(command_shows(sim, "busy 0 off\n", "sim RDR00 busy off\n"));
    test_host host;
    ASSERT_TRUE(host.connect_to(sim.port));
    const bytes helo = host.receive_frame();
    ASSERT_EQ("08C0000000000001", hex_of(helo));
    ASSERT_TRUE(host.send_bytes(helo_ok));
    EXPECT_TRUE(command_shows(sim, "wait 0 10s\ncard 0 w26 100 12345\n", "Tag: 02C86073\n"))
        << read_text_file(out_path);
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

    EXPECT_EQ(0, quit_sim(sim)) << read_text_file(sim.process.stderr_path);
    remove_test_directory(sim.directory);
}

// A fault of the configuration file is in place when the first host connects.
TEST(sim_control_run_test, fault_from_the_file_acts_on_the_first_host) {
    piped_sim sim;
    ASSERT_TRUE(start_sim(sim, "fault_seed = 7\n",
                          "[[readers.faults]]\naction = \"close\"\ndirection = \"to-reader\"\n"
                          "kind = \"HELO-OK\"\n"))
        << read_text_file(sim.process.stderr_path);
    test_host host;
    ASSERT_TRUE(host.connect_to(sim.port));
    ASSERT_EQ("08C0000000000001", hex_of(host.receive_frame()));
    ASSERT_TRUE(host.send_bytes(helo_ok));
    EXPECT_TRUE(host.wait_closed());
    EXPECT_TRUE(wait_for_text(sim.process.stdout_path, "RDR00:Fault close R<H\n", line_limit))
        << read_text_file(sim.process.stdout_path);
    EXPECT_TRUE(command_shows(sim, "counters 0\n", " faults 1\n")) << read_text_file(sim.process.stdout_path);
    EXPECT_EQ(0, quit_sim(sim)) << read_text_file(sim.process.stderr_path);
    remove_test_directory(sim.directory);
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
    piped_sim sim;
    sim.directory = make_test_directory();
    sim.port = free_tcp_port();
    write_text_file(sim.directory + "/sim.toml",
                    "[[readers]]\nindex = 0\nport = " + std::to_string(sim.port) + "\n");
    write_text_file(sim.directory + "/demo.txt",
                    "# demo.txt\nwait 0 60s\ntag 0 04A1B2C3\nsleep 2s\nremove 0\n");
    ASSERT_TRUE(child_start(
        ZELKTCP_SIM_PATH, {"--config", sim.directory + "/sim.toml", "--script", sim.directory + "/demo.txt"},
        {}, false, sim.directory, "sim", sim.process));
    ASSERT_TRUE(wait_for_text(sim.process.stdout_path, "sim serving readers", line_limit))
        << read_text_file(sim.process.stderr_path);
    child_process tool{};
    ASSERT_TRUE(child_start(
        ZELKTCP_HOST_TOOL_PATH,
        {"--key-number", "1", "127.0.0.1:" + std::to_string(sim.port), "listen", "--seconds", "20"}, {},
        false, sim.directory, "host", tool));
    EXPECT_TRUE(wait_for_text(tool.stdout_path, "tag presented: 04 A1 B2 C3\n", run_limit))
        << read_text_file(tool.stderr_path);
    EXPECT_TRUE(wait_for_text(sim.process.stdout_path, "sim RDR00 tag removed\n", line_limit))
        << read_text_file(sim.process.stderr_path);
    child_stop(tool, tool_limit);
    EXPECT_EQ(0, child_stop(sim.process, run_limit));
    sim.ended = true;

    const std::string out = read_text_file(sim.process.stdout_path);
    std::string types;
    for (const auto &type : frame_types_to_host(out))
        types += type + " ";
    EXPECT_EQ(std::string::npos, types.find("80")) << "an I-Block in a secure session: " << types;
    // The tag's TLV (B0 00 04 and the tag) is given a MAC: it went out secured.
    EXPECT_NE(std::string::npos, out.find("\nMAC(B0000404A1B2C3) -> ")) << out;
    remove_test_directory(sim.directory);
}

} // namespace
