// A live capture on the loopback interface, read back through the dissector: the built zelktcp-sim serves
// one reader, the built zelktcp-host opens a plain session, asks for the identity and the version and
// listens while the simulator presents a tag. Skipped where capturing on lo is not permitted.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.h"
#include "support/running_child.h"
#include "support/sim_run.h"
#include "tshark_run.h"

namespace {

using namespace std::chrono_literals;

constexpr auto probe_limit = 15s;
constexpr auto probe_interval = 100ms;
constexpr auto poll_interval = 20ms;
constexpr auto host_limit = 30s;
constexpr auto stop_limit = 10s;
// Text because it goes to the host tool as an argument. The tool listens this long before it
// exits, so it must stay well below host_limit.
constexpr char listen_seconds[] = "2";

// The two markers must differ: the start marker stays in the file, so a second search for it would
// succeed at once and prove nothing about the packets sent since.
const char start_marker[] = "zelktcp capture running";
const char end_marker[] = "zelktcp capture complete";

// The test skips on capture_refused and fails on not_seen, so the two are kept apart.
enum class probe_result { seen, capture_refused, not_seen };

// True when tshark's error text says that capturing is not permitted.
bool refuses_capture(const std::string &errors) {
    return errors.find("permission") != std::string::npos ||
           errors.find("not permitted") != std::string::npos;
}

// The line of tshark's errors that says why it cannot capture.
std::string refusal_line(const std::string &errors) {
    std::istringstream in(errors);
    for (std::string line; std::getline(in, line);) {
        if (refuses_capture(line)) return line;
    }
    // With no matching line the whole text is returned, so the message still carries whatever
    // tshark printed.
    return errors;
}

// Sends `marker` in UDP datagrams to 127.0.0.1:`port`, which the capture filter takes in, until the capture
// file holds it: then everything sent before it is in the file too.
probe_result probe_capture(const child_process &capture, const std::string &capture_path, uint16_t port,
                           const std::string &marker) {
    // UDP needs no listener for a datagram to cross the loopback interface, and the UDP port is
    // separate from the TCP port of the same number, so the markers do not disturb the reader's
    // connection.
    const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const auto deadline = std::chrono::steady_clock::now() + probe_limit;
    auto next_send = std::chrono::steady_clock::now();
    probe_result result = probe_result::not_seen;
    // Datagrams sent before the capture is running are not recorded, so the marker is sent again
    // every 100 ms while the files are looked at about every 20 ms.
    while (result == probe_result::not_seen && std::chrono::steady_clock::now() < deadline) {
        if (std::chrono::steady_clock::now() >= next_send) {
            sendto(sender, marker.data(), marker.size(), 0, reinterpret_cast<sockaddr *>(&address),
                   sizeof address);
            next_send += probe_interval;
        }
        const std::string errors = read_text_file(capture.stderr_path);
        // The payload is stored in the capture file as it was sent, so a plain text search finds
        // it. The marker is looked for before the errors are judged: a capture that works counts
        // as seen whatever tshark has printed.
        if (read_text_file(capture_path).find(marker) != std::string::npos) {
            result = probe_result::seen;
        } else if (refuses_capture(errors)) {
            result = probe_result::capture_refused;
        } else {
            std::this_thread::sleep_for(poll_interval);
        }
    }
    close(sender);
    return result;
}

// Every value that `field` took in the capture, in packet order.
std::vector<std::string> values_of(const decoded_fields &decoded, const std::vector<std::string> &fields,
                                   const std::string &field) {
    // A value's column is the place of its field in the requested list, so `fields` must be the
    // same list that tshark_read_fields was given for `decoded`.
    const size_t column = std::find(fields.begin(), fields.end(), field) - fields.begin();
    std::vector<std::string> values;
    for (const auto &[number, row] : decoded.rows) {
        std::istringstream in(row.at(column));
        // A frame with several messages has its values separated by commas: "0x40,0x00" gives two.
        // An empty cell gives none, which is why a field that never occurs ends up with an empty
        // list.
        for (std::string value; std::getline(in, value, ',');)
            values.push_back(value);
    }
    return values;
}

// The names of the dissector's expert marks, as its source declares them.
std::vector<std::string> expert_fields() {
    // Taking the names from the source means that a mark added to the dissector is checked without
    // a change to this test.
    const std::string source = read_text_file(ZELKTCP_DISSECTOR_PATH);
    // The opening quote is part of the search text, so `at` stands on it and the name starts at at
    // + 1.
    const std::string start = "\"zelktcp.expert.";
    std::vector<std::string> names;
    for (size_t at = source.find(start); at != std::string::npos; at = source.find(start, at + 1)) {
        size_t end = at + start.size();
        while (end < source.size() && ((source[end] >= 'a' && source[end] <= 'z') || source[end] == '_'))
            ++end;
        // A name counts when at least one letter or underscore follows the prefix and the closing
        // quote comes right after: "zelktcp.expert.bad_length" in quotes is taken, the bare prefix
        // in quotes is not.
        if (end < source.size() && source[end] == '"' && end > at + start.size())
            names.push_back(source.substr(at + 1, end - at - 1));
    }
    return names;
}

bool holds(const std::vector<std::string> &values, const std::string &value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

std::string joined(const std::vector<std::string> &values) {
    std::string text;
    for (const auto &value : values)
        text += "[" + value + "] ";
    return text;
}

TEST(LiveCapture, PlainSessionWithTagEvent) {
    if (tshark_path().empty())
        GTEST_SKIP() << "tshark is not installed (scripts/setup-debian.sh installs it)";
    const uint16_t port = free_tcp_port();
    const std::string port_text = std::to_string(port);
    const std::string directory = make_test_directory();
    const std::string capture_path = directory + "/live.pcapng";

    running_child capture;
    ASSERT_TRUE(tshark_start(
        {"-n", "-i", "lo", "-f", "tcp port " + port_text + " or udp port " + port_text, "-w", capture_path},
        directory, "capture", capture.process));
    const probe_result started = probe_capture(capture.process, capture_path, port, start_marker);
    if (started != probe_result::seen) {
        capture.stop();
        const std::string errors = read_text_file(capture.process.stderr_path);
        remove_test_directory(directory);
        if (started == probe_result::capture_refused)
            GTEST_SKIP() << "capturing on lo is not permitted here: " << refusal_line(errors);
        FAIL() << "the capture did not start; tshark says:\n" << errors;
    }

    // The reader's port is the one the capture takes in.
    sim_run sim;
    sim.directory = directory;
    sim_options options;
    options.readers = {{0, port, ""}};
    ASSERT_TRUE(sim.start(options)) << sim.err();
    // The console holds the tag back until the host's session is open, so the reader does not drop it.
    ASSERT_TRUE(sim.command("wait 0 20s\ntag 0 04A1B2C3"));

    running_child host;
    ASSERT_TRUE(
        child_start(ZELKTCP_HOST_TOOL_PATH,
                    {"127.0.0.1:" + port_text, "identity", "version", "listen", "--seconds", listen_seconds},
                    {}, false, directory, "host", host.process));
    EXPECT_EQ(0, host.wait(host_limit)) << read_text_file(host.process.stderr_path);
    EXPECT_EQ("identity: tq48/RDR\nversion: 01 00 00\ntag presented: 04 A1 B2 C3\n",
              read_text_file(host.process.stdout_path));
    EXPECT_EQ(0, sim.quit(stop_limit)) << sim.err();
    EXPECT_EQ(probe_result::seen, probe_capture(capture.process, capture_path, port, end_marker));
    capture.stop();

    std::vector<std::string> fields = {
        "zelktcp.kind",  "zelktcp.direction", "zelktcp.reader_id", "zelktcp.secured", "zelktcp.command",
        "zelktcp.reply", "zelktcp.identity",  "zelktcp.version",   "zelktcp.tag",     "zelktcp.keep_alive"};
    const std::vector<std::string> marks = expert_fields();
    ASSERT_FALSE(marks.empty()) << "no expert field found in " << ZELKTCP_DISSECTOR_PATH;
    fields.insert(fields.end(), marks.begin(), marks.end());
    decoded_fields decoded;
    ASSERT_TRUE(tshark_read_fields(capture_path, fields, {"-o", "zelktcp.reader_ports:" + port_text},
                                   directory, decoded));
    const struct {
        const char *field;
        std::vector<std::string> present;
    } wants[] = {
        {"zelktcp.kind", {"0x40" /* HELO */, "0x50" /* HELO-OK */, "0x00" /* I-Block */}},
        {"zelktcp.reader_id", {"00 00 00 00 00 01"}},
        {"zelktcp.secured", {"0"}},
        {"zelktcp.command", {"0x00" /* identity */, "0x02" /* version */}},
        {"zelktcp.reply", {"0x8100" /* identity */, "0x0002" /* version */, "0xb000" /* tag presented */}},
        {"zelktcp.identity", {"tq48/RDR"}},
        {"zelktcp.version", {"01 00 00"}},
        {"zelktcp.tag", {"04 a1 b2 c3"}},
        {"zelktcp.keep_alive", {"1" /* the listening host's */}},
    };
    for (const auto &want : wants) {
        const auto values = values_of(decoded, fields, want.field);
        for (const auto &value : want.present)
            EXPECT_TRUE(holds(values, value)) << want.field << " lacks " << value << ": " << joined(values)
                                              << "\ntshark: " << decoded.errors;
    }
    EXPECT_FALSE(holds(values_of(decoded, fields, "zelktcp.kind"), "0x20"))
        << "no Is-Block in a plain session";
    // A clean session gets none of the dissector's expert marks.
    for (const auto &mark : marks) {
        const auto values = values_of(decoded, fields, mark);
        EXPECT_TRUE(values.empty()) << mark << ": " << joined(values);
    }
    remove_test_directory(directory);
}

} // namespace
