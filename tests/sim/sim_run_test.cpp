// Whole runs of the built zelktcp-sim: how it starts, refuses and ends, and a scripted tag reaching a raw
// TCP host on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "config/ephemeral_ports.h"
#include "support/free_port.h"
#include "support/sim_run.h"

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;

// Upper bound on one wait for the simulator, not a pause: a wait returns as soon as what it waits
// for has happened.
constexpr auto run_limit = 20s;
constexpr auto network_limit = 10s;
// Pause between two attempts at a port. With network_limit at 10 s, the retry loops make at most
// about 1000 attempts.
constexpr auto connect_retry = 10ms;

// Puts the real port into an expected text, as the port is known only at run time. With port 5000,
// "port {port} of reader 0" becomes "port 5000 of reader 0". The search starts at the front again
// after each replacement and still ends, because decimal digits can never form a new marker. Text
// without the marker comes back unchanged.
std::string replace_port(std::string text, uint16_t port) {
    const std::string marker = "{port}";
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker))
        text.replace(at, marker.size(), std::to_string(port));
    return text;
}

// Upper-case pairs with a space between them: {0x08, 0xC0} gives "08 C0", and no bytes give "".
// Frames are compared in this form so that a failed expectation prints something readable.
std::string hex(const bytes &data) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t byte : data) {
        if (!text.empty()) text += ' ';
        // The high half of the byte comes first: for 0xC0 the index is 12, digit 'C', and the low
        // half then gives '0'.
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

// A listening socket on any address, as another program holding the port would have.
int hold_port(uint16_t port) {
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    // Fails while another socket listens on the port, which the restart test uses to learn that
    // the simulator has let go of it.
    if (bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(holder, 1) != 0) {
        // Closed on failure too, so that a caller who retries in a loop does not collect
        // descriptors.
        close(holder);
        return -1;
    }
    // The caller owns the descriptor; the port stays taken until it is closed.
    return holder;
}

// One row of the table below. Rows are filled in by position, so a new field must go at the end
// with a default value, or every row has to change. The last three fields have defaults, and most
// rows stop at never_shown.
struct run_case {
    const char *name;
    const char *top;         // TOML before reader 0's table
    const char *tables;      // TOML after reader 0's index and port
    const char *config_text; // the whole configuration instead of the one built; null for none
    const char *script;      // commands for --script; null for none
    const char *piped;       // commands written to a piped standard input; null for /dev/null
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> environment;
    // Also decides who picks the port: the test must know the number beforehand to occupy it.
    bool port_taken; // another socket listens on reader 0's port before the start
    bool succeeds;
    std::vector<std::string> stdout_has; // {port} is reader 0's port
    std::vector<std::string> stderr_has;
    std::vector<std::string> never_shown; // neither on standard output nor on standard error
    // Owner-only by default; the row that expects the warning about other users sets 0644 instead.
    mode_t config_mode = 0600;
    bool config_is_fifo = false;        // a FIFO that nothing writes to stands in the config file's place
    const char *operator_key = nullptr; // in the file's [keys] table
};

// The row with keys in the environment must not show this, and forbids the word "warning"
// altogether.
const char default_key_warning[] =
    "zelktcp-sim: warning: using the library's default operator key and administrator key, which every "
    "host knows\n";
// Expected in the same words whether the policy is given as the number 7 or as a table with all
// three settings true. Both rows also forbid "default", so the default key warning must not come
// along with it.
const char policy_7_warning[] = "zelktcp-sim: warning: security policy 7 refuses the plain session and both "
                                "keys: no host can open a session\n";
// 32 hex digits, the length the simulator asks for. It differs from the administrator key, so that
// a search of the output tells which of the two was shown.
const char operator_key_text[] = "00112233445566778899AABBCCDDEEFF";
const char admin_key_text[] = "FFEEDDCCBBAA99887766554433221100";

// Each row runs a simulator to its end and then checks exit status and output. A row must bring
// that end about itself, by quit, --exit-on-eof or a refusal, because the loop sends no signal.
TEST(SimRun, StartsRefusesAndEnds) {
    const run_case cases[] = {
        {"script with a bad line, then quit, going on past it",
         "",
         "",
         nullptr,
         "bogus 1\nstatus\nquit\n",
         nullptr,
         {"--keep-going"},
         {},
         false,
         true,
         {"sim serving readers 0 on {port}", "sim status: readers started\n",
          "sim RDR00 port {port} host none                  link closed        host-present no  faults 0 "
          "busy no "},
         {default_key_warning, "script.txt:1: unknown command 'bogus' (help lists the commands)\n"},
         {}},
        {"keys from the environment are used and never shown",
         "",
         "",
         nullptr,
         "quit\n",
         nullptr,
         {},
         {{"ZELKTCP_OPERATOR_KEY", operator_key_text}, {"ZELKTCP_ADMIN_KEY", admin_key_text}},
         false,
         true,
         {"sim serving readers 0 on {port}"},
         {},
         {"warning", operator_key_text, admin_key_text}},
        {"end of the script with --exit-on-eof",
         "",
         "",
         nullptr,
         "status\n",
         nullptr,
         {"--exit-on-eof"},
         {},
         false,
         true,
         {"sim status: readers started\n"},
         {},
         {}},
        {"commands from a pipe",
         "",
         "",
         nullptr,
         nullptr,
         "status\nquit\n",
         {},
         {},
         false,
         true,
         {"sim status: readers started\n"},
         {},
         {}},
        {"bad config file names its line",
         "",
         "",
         "[[readers]]\nindex = 0\nport = 0\n",
         nullptr,
         nullptr,
         {},
         {},
         false,
         false,
         {},
         {"sim.toml:3: port must be from 1 to 65535, not 0\n"},
         {"sim serving", "RDR00"}},
        {"key written without quotes is not shown",
         "",
         "[keys]\nadmin_key = 0x1234567890ABCDEF1234567890ABCDEF\n",
         nullptr,
         nullptr,
         nullptr,
         {},
         {},
         false,
         false,
         {},
         {"sim.toml:5:47: syntax error near a key setting (not shown, as it may hold a key)"},
         {"sim serving", "1234567890ABCDEF"}},
        {"config file with keys that others can read",
         "",
         "",
         nullptr,
         "quit\n",
         nullptr,
         {},
         {},
         false,
         true,
         {"sim serving readers 0 on {port}"},
         {"zelktcp-sim: warning: config file '/",
          "/sim.toml' holds keys and is readable by other users; chmod "
          "600 it\n"},
         {operator_key_text},
         0644,
         false,
         operator_key_text},
        {"FIFO in place of the config file is refused at once",
         "",
         "",
         nullptr,
         nullptr,
         nullptr,
         {},
         {},
         false,
         false,
         {},
         {"sim.toml: cannot be read: not a regular file\n"},
         {"sim serving"},
         0600,
         true},
        {"policy 7 as a number serves no host, with a warning",
         "security_policy = 7\n",
         "",
         nullptr,
         "quit\n",
         nullptr,
         {},
         {},
         false,
         true,
         {"sim serving readers 0 on {port}"},
         {policy_7_warning},
         {"default"}},
        {"policy 7 as a table serves no host, with a warning",
         "[security_policy]\nsecure_only = true\nno_operator_key = true\nno_admin_key = true\n",
         "",
         nullptr,
         "quit\n",
         nullptr,
         {},
         {},
         false,
         true,
         {"sim serving readers 0 on {port}"},
         {policy_7_warning},
         {"default"}},
        {"unknown option is named",
         "",
         "",
         nullptr,
         nullptr,
         nullptr,
         {"--colour"},
         {},
         false,
         false,
         {},
         {"--colour"},
         {"sim serving"}},
        {"key option does not exist",
         "",
         "",
         nullptr,
         nullptr,
         nullptr,
         {"--operator-key", operator_key_text},
         {},
         false,
         false,
         {},
         {"--operator-key"},
         {"sim serving"}},
        {"environment key of the wrong length",
         "",
         "",
         nullptr,
         nullptr,
         nullptr,
         {},
         {{"ZELKTCP_OPERATOR_KEY", "00112233"}},
         false,
         false,
         {},
         {"zelktcp-sim: ZELKTCP_OPERATOR_KEY must be 32 hex digits (16 bytes)\n"},
         {"sim serving", "00112233"}},
        {"port held by another program",
         "",
         "",
         nullptr,
         nullptr,
         nullptr,
         {},
         {},
         true,
         false,
         {},
         {"zelktcp-sim: port {port} of reader 0 cannot be used: Address already in use\n"},
         {"sim serving"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim_run sim;
        sim_options options;
        // Port 0 leaves the choice to sim_run, and sim.port() tells the result after the start. A
        // port that is to be taken needs its number now, before hold_port.
        options.readers = {{0, c.port_taken ? free_tcp_port() : uint16_t{0}, c.tables}};
        options.top = c.top;
        // Null means that the row has no say, and the value sim_options starts with stays.
        if (c.operator_key != nullptr) options.operator_key = c.operator_key;
        if (c.config_text != nullptr) options.config_text = c.config_text;
        options.config_mode = c.config_mode;
        if (c.script != nullptr) options.script = c.script;
        options.arguments = c.arguments;
        options.environment = c.environment;
        options.console = c.piped != nullptr;
        options.serving = "";
        // Opening a FIFO for reading normally blocks until a writer comes, and none does here. A
        // simulator that simply opened it would hang, so ending within run_limit is part of what
        // this row checks. The path is passed as --config by hand, since options.config is off.
        if (c.config_is_fifo) {
            const std::string config_path = sim.file("sim.toml");
            ASSERT_EQ(0, mkfifo(config_path.c_str(), 0600));
            options.config = false;
            options.arguments.insert(options.arguments.begin(), {"--config", config_path});
        }
        // Must come before the start, or the simulator would get the port first.
        const int holder = c.port_taken ? hold_port(options.readers[0].port) : -1;
        // Checked only here, since -1 is the normal value in rows that take no port.
        if (c.port_taken) {
            ASSERT_GE(holder, 0) << "port " << options.readers[0].port;
        }
        ASSERT_TRUE(sim.start(options));
        const uint16_t port = sim.port();
        if (c.piped != nullptr) {
            ASSERT_TRUE(sim.command(c.piped));
            // Closing the write end gives end of input, but only after the commands already in the
            // pipe have been read.
            sim.close_console();
        }
        // The output is read only after the exit, so that it is complete; never_shown would prove
        // little on half of it.
        const int status = sim.wait(run_limit);
        // Held until the simulator has ended, so that the port cannot come free during its start.
        if (holder >= 0) close(holder);

        const std::string out = sim.out();
        const std::string err = sim.err();
        if (c.succeeds) {
            EXPECT_EQ(0, status) << "stderr:\n" << err;
        } else {
            // Greater than 0, not merely different from 0, so that a negative status does not pass
            // as a proper refusal.
            EXPECT_GT(status, 0) << "stderr:\n" << err;
        }
        // Each text may stand anywhere in the output; neither order nor repetition is checked.
        for (const auto &text : c.stdout_has)
            EXPECT_NE(std::string::npos, out.find(replace_port(text, port)))
                << "stdout lacks: " << text << "\n"
                << out;
        for (const auto &text : c.stderr_has)
            EXPECT_NE(std::string::npos, err.find(replace_port(text, port)))
                << "stderr lacks: " << text << "\n"
                << err;
        for (const auto &text : c.never_shown) {
            EXPECT_EQ(std::string::npos, out.find(text)) << "stdout shows: " << text;
            EXPECT_EQ(std::string::npos, err.find(text)) << "stderr shows: " << text;
        }
    }
}

// A port of `range` that nothing is bound to, searched from `highest` down; 0 when there is none.
uint16_t free_port_in(const port_range &range, unsigned highest) {
    // Runs downwards, so the caller gets the highest free port. When `highest` is already below
    // the range, the body never runs and the result is 0.
    for (unsigned port = highest; port >= range.first; --port) {
        if (tcp_port_free(static_cast<uint16_t>(port))) return static_cast<uint16_t>(port);
    }
    return 0;
}

// Two readers in the range get one warning line, which names both.
TEST(SimRun, PortsInTheEphemeralRangeAreWarnedOf) {
    const port_range range = ephemeral_ports();
    const uint16_t outside = free_tcp_port();
    const uint16_t high = free_port_in(range, range.last);
    // Leaves room for a second port below this one. It also catches the 0 of a failed search,
    // which is greater than no range start.
    ASSERT_GT(high, range.first);
    // Starting one below `high` makes sure that the two ports differ.
    const uint16_t low = free_port_in(range, high - 1u);
    ASSERT_NE(0, low);
    sim_run sim;
    sim_options options;
    // Reader 3 gets the higher port and reader 4 the lower, so the warning must sort the ports by
    // number rather than list them in the order of the readers.
    options.readers = {{0, outside, ""}, {3, high, ""}, {4, low, ""}};
    options.script = "quit\n";
    options.serving = "";
    ASSERT_TRUE(sim.start(options));
    EXPECT_EQ(0, sim.wait(run_limit));
    const std::string err = sim.err();
    // Neighbouring ports are written as a range, others as a list: 50000 and 50001 give
    // "50000-50001", 50000 and 50007 give "50000,50007".
    const std::string ports = std::to_string(low) + (high == low + 1 ? "-" : ",") + std::to_string(high);
    const std::string warning = "zelktcp-sim: warning: ports " + ports +
                                " of readers 3-4 are in the system's "
                                "ephemeral port range (" +
                                std::to_string(range.first) + "-" + std::to_string(range.last) +
                                "): a client retrying one while its reader is stopped can connect to itself "
                                "and hold it\n";
    EXPECT_NE(std::string::npos, err.find(warning)) << err;
    // The first and the last place of the word are the same only when it occurs once; a warning
    // for each reader would hold it twice.
    EXPECT_EQ(err.find("ephemeral"), err.rfind("ephemeral")) << "one line only:\n" << err;
    // Reader 0's port must go unnamed only if it really lies outside the range, which depends on
    // the system's setting.
    if (outside < range.first || outside > range.last) {
        EXPECT_EQ(std::string::npos, err.find(std::to_string(outside))) << err;
    }
}

// The library cannot say why it refuses to start; the simulator finds the port that another program took
// while the readers were stopped, and starts once the port is free again.
TEST(SimRun, StartCommandRefusedNamesThePort) {
    sim_run sim;
    ASSERT_TRUE(sim.start()) << sim.err();
    const uint16_t port = sim.port();
    ASSERT_TRUE(sim.command("stop"));
    ASSERT_TRUE(sim.wait_line("sim readers stopped\n", run_limit));
    // The reader's listener closes its socket on its own thread after the stop.
    int holder = -1;
    const auto deadline = std::chrono::steady_clock::now() + network_limit;
    // hold_port gives -1 as long as the old listener is still bound, so the loop repeats until the
    // port is handed over or the deadline passes.
    while ((holder = hold_port(port)) < 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(connect_retry);
    ASSERT_GE(holder, 0) << "port " << port;

    ASSERT_TRUE(sim.command("start"));
    const std::string refusal = "zelktcp-sim: stdin:2: start: port " + std::to_string(port) +
                                " of reader 0 cannot be used: Address already in use\n";
    // The refusal must have arrived before the holder is closed; otherwise the start command might
    // find the port free and succeed.
    EXPECT_TRUE(sim.wait_error(refusal, run_limit)) << sim.err();
    close(holder);
    ASSERT_TRUE(sim.command("start\nstatus"));
    EXPECT_EQ(0, sim.quit(run_limit)) << sim.err();
    const std::string out = sim.out();
    // Both lines are searched as one text, so the status must directly follow the second start.
    // The first start cannot match, as no status was asked for then.
    EXPECT_NE(std::string::npos, out.find("sim readers started\nsim status: readers started\n")) << out;
}

// Connects to the simulator on 127.0.0.1, retrying while it is still starting up.
int connect_with_deadline(uint16_t port) {
    const auto deadline = std::chrono::steady_clock::now() + network_limit;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    while (std::chrono::steady_clock::now() < deadline) {
        // A new socket for each attempt, because the state of a socket after a failed connect is
        // not specified.
        const int client = socket(AF_INET, SOCK_STREAM, 0);
        // The caller owns the connected socket and closes it.
        if (connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) return client;
        close(client);
        std::this_thread::sleep_for(connect_retry);
    }
    return -1;
}

// Frames from the reader, cut by their length byte; `pending` keeps bytes of a frame not yet complete.
struct frame_reader {
    // Only used, not owned: next_frame never closes it.
    int socket;
    bytes pending;
};

// The next whole frame, or an empty one when none arrived before the deadline.
bytes next_frame(frame_reader &reader, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // The length byte counts itself and the type byte, so 2 is the smallest frame. With 02 80
        // 09 80 B0 pending, 02 80 is returned; the other three bytes stay, since the next frame
        // needs 9. A length of 0 or 1 is never cut, as a 0 would return empty frames without using
        // up any input.
        if (!reader.pending.empty() && reader.pending.size() >= reader.pending[0] && reader.pending[0] >= 2) {
            bytes frame(reader.pending.begin(), reader.pending.begin() + reader.pending[0]);
            reader.pending.erase(reader.pending.begin(), reader.pending.begin() + reader.pending[0]);
            return frame;
        }
        // Worked out anew on each pass, so that a frame arriving in pieces cannot stretch the
        // deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd waiting{reader.socket, POLLIN, 0};
        // The remaining time is tested first because poll takes a negative timeout as no limit at
        // all.
        if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return {};
        uint8_t chunk[256];
        const ssize_t count = recv(reader.socket, chunk, sizeof chunk, 0);
        // 0 means that the reader closed the connection. It looks the same to the caller as a
        // timeout: an empty frame.
        if (count <= 0) return {};
        // TCP keeps no frame borders: one recv may bring part of a frame or several at once, so
        // everything goes through `pending`.
        reader.pending.insert(reader.pending.end(), chunk, chunk + count);
    }
}

bool send_frame(int socket, const bytes &frame) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the whole
    // test program. A partial send counts as a failure.
    return send(socket, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

TEST(SimRun, ScriptedTagReachesRawHost) {
    sim_run sim;
    // wait holds the tag back until the host's session is open, so the reader does not drop it.
    sim_options options;
    // A fixed reader ID makes the HELO predictable byte for byte. Index 2 is what the script
    // addresses and what "RDR02" shows in the output.
    options.readers = {{2, 0, "reader_id = \"12 34 56 78 9A BC\"\n"}};
    options.script = "wait 2 20s\ntag 2 04A1B2C3\n";
    options.console = false;
    ASSERT_TRUE(sim.start(options)) << sim.err();
    const uint16_t port = sim.port();

    const int host = connect_with_deadline(port);
    ASSERT_GE(host, 0) << "no connection to port " << port << "\n" << sim.err();
    frame_reader frames{host, {}};
    // One deadline for the whole exchange: HELO, echo and tag event share these 10 s.
    const auto deadline = std::chrono::steady_clock::now() + network_limit;
    // Length 8 is the length byte, the type byte and the six bytes of the ID.
    const bytes helo = {0x08, 0xC0, /* HELO */ 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC /* reader ID */};
    EXPECT_EQ(hex(helo), hex(next_frame(frames, deadline)));

    // Opens the session and so releases the script's wait; without it the tag would not be
    // presented in time.
    ASSERT_TRUE(send_frame(host, {0x02, 0x50 /* HELO-OK: plain session */}));
    ASSERT_TRUE(send_frame(host, {0x02, 0x00 /* empty I-Block: keep-alive */}));
    const bytes echo = {0x02, 0x80 /* empty I-Block from the reader */};
    const bytes tag_event = {0x09,
                             0x80,
                             /* I-Block */ 0xB0,
                             0x00,
                             /* tag present */ 0x04, /* length */
                             0x04,
                             0xA1,
                             0xB2,
                             0xC3};
    bool echo_seen = false;
    bool tag_seen = false;
    std::string received;
    // The echo and the tag event may leave in either order.
    while (!(echo_seen && tag_seen)) {
        const bytes frame = next_frame(frames, deadline);
        // Timeout or closed connection: leave the loop and let the expectations below list what
        // did arrive.
        if (frame.empty()) break;
        received += hex(frame) + "\n";
        // Keeps a hit from an earlier pass. Other frames are merely noted in `received`, so they
        // do not fail the test.
        echo_seen = echo_seen || frame == echo;
        tag_seen = tag_seen || frame == tag_event;
    }
    EXPECT_TRUE(echo_seen) << "expected " << hex(echo) << ", received:\n" << received;
    EXPECT_TRUE(tag_seen) << "expected " << hex(tag_event) << ", received:\n" << received;

    // The script has ended without quit, so the simulator serves until it is told to end.
    EXPECT_EQ(0, sim.stop(run_limit));
    close(host);
    const std::string out = sim.out();
    for (const char *line : {"sim RDR02 host connected\n", "Tag: 04A1B2C3\n",
                             "sim RDR02 led 0x011 (led1 1, led2 1, led3 0) for 3000 ms, second code 0x300\n",
                             "sim console input ended; serving until SIGINT or SIGTERM\n"}) {
        // Looked for one by one, so the lines may come in any order.
        EXPECT_NE(std::string::npos, out.find(line)) << "stdout lacks: " << line << "\n" << out;
    }
}

} // namespace
