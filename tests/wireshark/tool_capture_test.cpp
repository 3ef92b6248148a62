// The capture files of zelktcp-sim --capture (and its capture command) and zelktcp-host --capture, read
// back through the dissector: a plain and a secure session, faults as packet comments, the clear text of
// secured blocks, one interface per reader, and files that cannot be created.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/free_port.h"
#include "support/running_child.h"
#include "support/sim_run.h"
#include "tshark_run.h"

namespace {

using namespace std::chrono_literals;

// Upper bounds, not delays: a wait ends as soon as its line or exit arrives. line_limit covers
// console lines and also the exit of a simulator that refuses to start; host_limit must stay above
// the hosts' own running times, such as `listen --seconds 1`.
constexpr auto line_limit = 10s;
constexpr auto host_limit = 30s;
constexpr auto stop_limit = 10s;
// The parent directory does not exist, so creation fails with "No such file or directory" even
// when the tests run as root, which a path that merely lacks write permission would not guarantee.
// The tests match that system text.
const char unwritable_path[] = "/nonexistent-directory/readers.pcapng";

// The columns read back, in this order, for every packet.
const std::vector<std::string> capture_fields = {"frame.interface_name",
                                                 "frame.interface_description",
                                                 "frame.packet_flags_direction",
                                                 "frame.comment",
                                                 "exported_pdu.prot_name",
                                                 "exported_pdu.ipv4_src",
                                                 "exported_pdu.src_port",
                                                 "exported_pdu.dst_port",
                                                 "zelktcp.kind",
                                                 "zelktcp.clear.type",
                                                 "zelktcp.tlv.type",
                                                 "zelktcp.command",
                                                 "zelktcp.reply",
                                                 "zelktcp.identity",
                                                 "zelktcp.tag",
                                                 "zelktcp.no_frame"};
// Each enumerator is the index of its column in capture_fields, for example kind = 8 for
// "zelktcp.kind". The compiler does not check the pairing, so a column added, removed or moved in
// one list must change at the same place in the other.
enum column : size_t {
    interface_name,
    interface_description,
    flags_direction,
    comment,
    dissector,
    source_address,
    source_port,
    destination_port,
    kind,
    clear_type,
    tlv_type,
    command,
    reply,
    identity,
    tag,
    no_frame
};

// epb_flags direction, as tshark shows it.
const char inbound[] = "0x00000001";
// The direction is seen from the tool that wrote the file: a reader's HELO is outbound in the
// simulator's capture and inbound in the host's.
const char outbound[] = "0x00000002";

// One row of tshark's output, with the values in the order of capture_fields. Indexing goes
// through at(), so a row with too few columns throws instead of reading past the end.
struct packet {
    int number;
    std::vector<std::string> values;
    const std::string &operator[](column which) const { return values.at(which); }
};

// An empty result means either that tshark could not read the file or that the file has no
// packets. A check that some packet is absent would pass on it, so each test also demands a packet
// that must be there.
std::vector<packet> read_capture(const std::string &path, const std::string &directory, std::string &errors) {
    decoded_fields decoded;
    std::vector<packet> packets;
    if (!tshark_read_fields(path, capture_fields, {}, directory, decoded)) return packets;
    errors = decoded.errors;
    for (const auto &[number, values] : decoded.rows)
        packets.push_back({number, values});
    return packets;
}

// Absent fields stay visible as [], so the position of a bracket still tells its column: with kind
// at index 8, the ninth bracket is the kind.
std::string packet_text(const packet &p) {
    std::string text = std::to_string(p.number) + ":";
    for (const auto &value : p.values)
        text += " [" + value + "]";
    return text;
}

std::string packets_text(const std::vector<packet> &packets) {
    std::string text;
    for (const auto &p : packets)
        text += packet_text(p) + "\n";
    return text;
}

// The first packet whose columns hold every wanted value, or null.
const packet *find_packet(const std::vector<packet> &packets,
                          const std::vector<std::pair<column, std::string>> &wanted) {
    // All wanted values must meet in the same packet, and each is compared with the whole column.
    // Wanting "" therefore picks a packet without that field, and a column in which tshark joined
    // several values with commas does not match one of them alone. The result points into
    // `packets`, which must outlive it.
    for (const auto &p : packets) {
        bool all = true;
        for (const auto &[which, value] : wanted)
            all = all && p[which] == value;
        if (all) return &p;
    }
    return nullptr;
}

// Runs the host tool to its end and returns its exit status, or -1 with `errors` unchanged when it
// could not be started. Since the call blocks, anything the simulator must do during the session
// has to be queued before it. Each run within a test has its own `name`.
int run_host(const std::vector<std::string> &arguments, const std::string &directory, const std::string &name,
             std::string &errors) {
    running_child host;
    if (!child_start(ZELKTCP_HOST_TOOL_PATH, arguments, {}, false, directory, name, host.process)) return -1;
    const int status = host.wait(host_limit);
    errors = read_text_file(host.process.stderr_path);
    return status;
}

// Each test gets its own simulator, whose folder also takes the capture files and the output of
// the hosts and tshark. Starting it is left to the tests, because they differ in arguments and one
// expects the simulator to exit by itself.
class ToolCapture : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no test goes on with an empty
        // `directory`.
        if (tshark_path().empty())
            GTEST_SKIP() << "tshark is not installed (scripts/setup-debian.sh installs it)";
        directory = sim.folder();
    }
    // Starts the simulator with `arguments`, reader 3 and reader 5 on free ports, so that the interfaces
    // are numbered apart from the readers.
    bool start_sim(const std::vector<std::string> &arguments,
                   const std::string &serving = "sim serving readers") {
        // `port` and `endpoint` belong to reader 3, the first in the list, and are set only once
        // the start has succeeded. Reader 5 is served but no test connects to it. `serving` is
        // empty for the simulator that exits without printing anything to its standard output.
        sim_options options;
        options.readers = {{3, 0, ""}, {5, 0, ""}};
        options.arguments = arguments;
        options.serving = serving;
        if (!sim.start(options)) return false;
        port = sim.port();
        endpoint = sim.endpoint();
        return true;
    }
    sim_run sim;
    std::string directory;
    uint16_t port = 0;
    std::string endpoint;
};

TEST_F(ToolCapture, SimulatorPlainSecureAndFaults) {
    const std::string path = directory + "/sim.pcapng";
    ASSERT_TRUE(start_sim({"--capture", path})) << sim.err();
    std::string errors;
    // A plain session with a tag event, held back until the host is present.
    ASSERT_TRUE(sim.command("wait 3 20s\ntag 3 04A1B2C3\n"));
    // Listening for one second keeps the session open after the identity reply, which gives the
    // queued tag command time to be carried out and its event time to arrive.
    ASSERT_EQ(0, run_host({endpoint, "identity", "listen", "--seconds", "1"}, directory, "plain", errors))
        << errors;
    // A secure session.
    ASSERT_EQ(0,
              run_host({"--key-number", "1", endpoint, "identity", "version"}, directory, "secure", errors))
        << errors;
    // A delayed HELO and a corrupted command, which ends the session.
    ASSERT_TRUE(sim.command("fault 3 delay to-host count=1 delay=10 kind=HELO\n"
                            "fault 3 corrupt to-reader count=1 kind=I\n"));
    // The console takes its commands in order, so the line for the second fault shows that both
    // are armed. Without this wait the host could connect first and run an undisturbed session.
    ASSERT_TRUE(sim.wait_line("fault corrupt to-reader", line_limit));
    // One session uses up both faults, as each has count=1: its HELO comes late and its identity
    // command arrives corrupted. The next host then meets only the fault set for it.
    EXPECT_NE(0, run_host({"--timeout", "500", endpoint, "identity"}, directory, "corrupt", errors));
    // A dropped HELO: no frame on the wire, the comment on a packet of its own.
    ASSERT_TRUE(sim.command("fault 3 drop to-host count=1 kind=HELO\n"));
    ASSERT_TRUE(sim.wait_line("fault drop to-host", line_limit));
    // The host never sees the HELO, so it gives up after its timeout and must report failure.
    EXPECT_NE(0, run_host({"--timeout", "300", endpoint, "identity"}, directory, "drop", errors));
    // The simulator has to end before its output and its capture are read, so that both are
    // complete.
    EXPECT_EQ(0, sim.quit(stop_limit)) << sim.err();
    // The console still prints the library's lines, whole.
    const std::string console = sim.out();
    EXPECT_NE(std::string::npos, console.find("RDR03:New connection")) << console;
    // The newlines on both sides demand that the text fills a line of its own, not joined to other
    // console output.
    EXPECT_NE(std::string::npos, console.find("\nRDR03:Fault corrupt R<H\n")) << console;

    const std::vector<packet> packets = read_capture(path, directory, errors);
    ASSERT_FALSE(packets.empty()) << errors;
    const std::string all = packets_text(packets) + "tshark: " + errors;
    // Only reader 3 had connections, so every packet must carry its interface, including the one
    // that stands for the dropped HELO. Reader 3 is first in the list, so mixing up list position
    // and reader number would show here. Both ends are on loopback, hence one source address for
    // both directions.
    for (const auto &p : packets) {
        EXPECT_EQ("RDR03", p[interface_name]) << packet_text(p);
        EXPECT_EQ("reader 3 on TCP port " + std::to_string(port), p[interface_description]) << packet_text(p);
        EXPECT_EQ("127.0.0.1", p[source_address]) << packet_text(p);
    }
    // Columns are compared as text. The reader's port is the source of outbound packets and the
    // destination of inbound ones, which ties the direction flag to the ports. In the expected
    // fault comments, H>R goes with faults to the host and R<H with those to the reader.
    const std::string reader_port = std::to_string(port);
    const struct {
        const char *name;
        std::vector<std::pair<column, std::string>> wanted;
    } cases[] = {
        {"reader's HELO", {{kind, "0x40"}, {flags_direction, outbound}, {source_port, reader_port}}},
        {"host's plain HELO-OK",
         {{kind, "0x50"}, {flags_direction, inbound}, {destination_port, reader_port}}},
        {"identity command", {{kind, "0x00"}, {command, "0x00"}, {flags_direction, inbound}}},
        {"tag event", {{kind, "0x00"}, {reply, "0xb000"}, {tag, "04 a1 b2 c3"}, {flags_direction, outbound}}},
        {"host's step 1", {{kind, "0x70"}, {flags_direction, inbound}}},
        {"host's Is-Block", {{kind, "0x20"}, {flags_direction, inbound}}},
        {"reader's Is-Block", {{kind, "0x20"}, {flags_direction, outbound}}},
        {"identity command in the clear",
         {{dissector, "zelktcp.clear"},
          {clear_type, "0x20"},
          {tlv_type, "0x0000"},
          {command, "0x00"},
          {comment, "cleartext of the secured block"},
          {flags_direction, inbound}}},
        {"identity reply in the clear",
         {{dissector, "zelktcp.clear"},
          {clear_type, "0xa0"},
          {reply, "0x8100"},
          {identity, "tq48/RDR"},
          {comment, "cleartext of the secured block"},
          {flags_direction, outbound}}},
        {"version reply in the clear", {{dissector, "zelktcp.clear"}, {reply, "0x0002"}}},
        {"delayed HELO", {{kind, "0x40"}, {comment, "Fault delay H>R"}, {flags_direction, outbound}}},
        {"corrupted command", {{kind, "0x00"}, {comment, "Fault corrupt R<H"}, {flags_direction, inbound}}},
        {"dropped HELO",
         {{no_frame, "1"}, {kind, ""}, {comment, "Fault drop H>R"}, {flags_direction, outbound}}},
    };
    // EXPECT lets the loop go on, so one run reports every missing packet by its case name. The
    // check after the loop looks for 0xb000 because the tag was presented in the plain session
    // only.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(nullptr, find_packet(packets, c.wanted)) << all;
    }
    // Plain data blocks and frames have no clear text of their own.
    EXPECT_EQ(nullptr, find_packet(packets, {{dissector, "zelktcp.clear"}, {reply, "0xb000"}})) << all;
}

TEST_F(ToolCapture, ConsoleCommandStartsRefusesAndStops) {
    const std::string path = directory + "/console.pcapng";
    ASSERT_TRUE(start_sim({})) << sim.err();
    // Both commands go in together: the refused file must not keep the console from carrying out
    // the next command.
    ASSERT_TRUE(sim.command(std::string("capture ") + unwritable_path + "\ncapture " + path + "\n"));
    ASSERT_TRUE(sim.wait_line("sim capture to " + path, line_limit));
    // The refusal is read only after the second command's line has appeared; by then the first
    // command has been dealt with.
    const std::string refusal = sim.err();
    EXPECT_NE(std::string::npos, refusal.find(std::string("capture: ") + unwritable_path +
                                              ": cannot be created: No such file or directory"))
        << refusal;
    std::string errors;
    ASSERT_EQ(0, run_host({endpoint, "identity"}, directory, "captured", errors)) << errors;
    // Each packet is flushed as it is written: the file of a running capture already holds it.
    const std::vector<packet> running = read_capture(path, directory, errors);
    EXPECT_NE(nullptr, find_packet(running, {{command, "0x00"}})) << packets_text(running) << errors;
    ASSERT_TRUE(sim.command("capture off\n"));
    // Without this wait the version command below could still reach the file before the capture
    // stops.
    ASSERT_TRUE(sim.wait_line("sim capture off", line_limit));
    ASSERT_EQ(0, run_host({endpoint, "version"}, directory, "not-captured", errors)) << errors;
    EXPECT_EQ(0, sim.quit(stop_limit));

    const std::vector<packet> packets = read_capture(path, directory, errors);
    const std::string all = packets_text(packets) + "tshark: " + errors;
    // Finding the identity command first proves that the file was read, which gives the absence of
    // the version command (0x02) its meaning.
    EXPECT_NE(nullptr, find_packet(packets, {{interface_name, "RDR03"}, {command, "0x00"}})) << all;
    EXPECT_EQ(nullptr, find_packet(packets, {{command, "0x02"}})) << "captured after capture off:\n" << all;
}

TEST_F(ToolCapture, SimulatorOptionRefusesUnwritableFileBeforeReadersStart) {
    ASSERT_TRUE(start_sim({"--capture", unwritable_path}, ""));
    // The exit is awaited before the output is read, so the empty standard output covers the
    // simulator's whole run.
    EXPECT_EQ(1, sim.wait(line_limit));
    const std::string errors = sim.err();
    EXPECT_NE(std::string::npos, errors.find(std::string("zelktcp-sim: ") + unwritable_path +
                                             ": cannot be created: No such file or directory"))
        << errors;
    EXPECT_EQ("", sim.out()) << "no reader may start";
    EXPECT_TRUE(tcp_port_free(port));
}

TEST_F(ToolCapture, HostToolSecureSession) {
    const std::string path = directory + "/host.pcapng";
    ASSERT_TRUE(start_sim({})) << sim.err();
    std::string errors;
    // The host tool reports a file it cannot create with status 2, where the simulator uses 1.
    EXPECT_EQ(2,
              run_host({"--capture", unwritable_path, endpoint, "identity"}, directory, "refused", errors));
    EXPECT_NE(std::string::npos, errors.find(std::string(unwritable_path) + ": cannot be created")) << errors;
    ASSERT_EQ(0, run_host({"--capture", path, "--key-number", "1", endpoint, "identity"}, directory, "secure",
                          errors))
        << errors;
    EXPECT_EQ(0, sim.quit(stop_limit));

    // The same kind of secure session as in the simulator's test, now recorded at the other end:
    // commands are outbound, replies inbound, and the interface is HOST.
    const std::vector<packet> packets = read_capture(path, directory, errors);
    ASSERT_FALSE(packets.empty()) << errors;
    const std::string all = packets_text(packets) + "tshark: " + errors;
    const std::string reader_port = std::to_string(port);
    const struct {
        const char *name;
        std::vector<std::pair<column, std::string>> wanted;
    } cases[] = {
        {"reader's HELO",
         {{interface_name, "HOST"}, {kind, "0x40"}, {flags_direction, inbound}, {source_port, reader_port}}},
        {"host's step 1", {{kind, "0x70"}, {flags_direction, outbound}, {destination_port, reader_port}}},
        {"identity command in the clear",
         {{dissector, "zelktcp.clear"},
          {clear_type, "0x20"},
          {command, "0x00"},
          {flags_direction, outbound}}},
        {"identity reply in the clear",
         {{dissector, "zelktcp.clear"},
          {reply, "0x8100"},
          {identity, "tq48/RDR"},
          {flags_direction, inbound}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(nullptr, find_packet(packets, c.wanted)) << all;
    }
    // front() relies on the ASSERT above that the list is not empty. The description names the
    // endpoint the host was given, not a reader number.
    EXPECT_EQ("zelktcp-host to " + endpoint, packets.front()[interface_description]);
}

} // namespace
