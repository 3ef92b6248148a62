// Whole runs of the built zelktcp-sim: how it starts, refuses and ends, and a scripted tag reaching a raw
// TCP host on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/free_port.h"

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;

constexpr auto run_limit = 20s;
constexpr auto network_limit = 10s;
constexpr auto connect_retry = 10ms;

std::string replace_port(std::string text, uint16_t port) {
    const std::string marker = "{port}";
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker))
        text.replace(at, marker.size(), std::to_string(port));
    return text;
}

std::string hex(const bytes &data) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t byte : data) {
        if (!text.empty()) text += ' ';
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
    if (bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(holder, 1) != 0) {
        close(holder);
        return -1;
    }
    return holder;
}

struct run_case {
    const char *name;
    const char *config; // TOML for --config, {port} replaced; null for none
    const char *script; // commands for --script; null for none
    const char *piped;  // commands written to a piped standard input; null for /dev/null
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> environment;
    bool port_taken; // another socket listens on {port} before the start
    bool succeeds;
    std::vector<std::string> stdout_has;
    std::vector<std::string> stderr_has;
    std::vector<std::string> never_shown; // neither on standard output nor on standard error
};

const char one_reader[] = "[[readers]]\nindex = 0\nport = {port}\n";
const char default_key_warning[] =
    "zelktcp-sim: warning: using the library's default operator key and administrator key, which every "
    "host knows\n";
const char operator_key_text[] = "00112233445566778899AABBCCDDEEFF";
const char admin_key_text[] = "FFEEDDCCBBAA99887766554433221100";

TEST(sim_run_test, starts_refuses_and_ends) {
    const run_case cases[] = {
        {.name = "script with a bad line, then quit",
         .config = one_reader,
         .script = "bogus 1\nstatus\nquit\n",
         .piped = nullptr,
         .arguments = {},
         .environment = {},
         .port_taken = false,
         .succeeds = true,
         .stdout_has = {"sim serving readers 0 on {port}", "sim status: readers started\n",
                        "sim RDR00 port {port} host none link closed present no"},
         .stderr_has = {default_key_warning,
                        "script.txt:1: unknown command 'bogus' (help lists the commands)\n"},
         .never_shown = {}},
        {.name = "keys from the environment are used and never shown",
         .config = one_reader,
         .script = "quit\n",
         .piped = nullptr,
         .arguments = {},
         .environment = {{"ZELKTCP_OPERATOR_KEY", operator_key_text}, {"ZELKTCP_ADMIN_KEY", admin_key_text}},
         .port_taken = false,
         .succeeds = true,
         .stdout_has = {"sim serving readers 0 on {port}"},
         .stderr_has = {},
         .never_shown = {"warning", operator_key_text, admin_key_text}},
        {.name = "end of the script with --exit-on-eof",
         .config = one_reader,
         .script = "status\n",
         .piped = nullptr,
         .arguments = {"--exit-on-eof"},
         .environment = {},
         .port_taken = false,
         .succeeds = true,
         .stdout_has = {"sim status: readers started\n"},
         .stderr_has = {},
         .never_shown = {}},
        {.name = "commands from a pipe",
         .config = one_reader,
         .script = nullptr,
         .piped = "status\nquit\n",
         .arguments = {},
         .environment = {},
         .port_taken = false,
         .succeeds = true,
         .stdout_has = {"sim status: readers started\n"},
         .stderr_has = {},
         .never_shown = {}},
        {.name = "bad config file names its line",
         .config = "[[readers]]\nindex = 0\nport = 0\n",
         .script = nullptr,
         .piped = nullptr,
         .arguments = {},
         .environment = {},
         .port_taken = false,
         .succeeds = false,
         .stdout_has = {},
         .stderr_has = {"sim.toml:3: port must be from 1 to 65535, not 0\n"},
         .never_shown = {"sim serving", "RDR00"}},
        {.name = "unknown option is named",
         .config = one_reader,
         .script = nullptr,
         .piped = nullptr,
         .arguments = {"--colour"},
         .environment = {},
         .port_taken = false,
         .succeeds = false,
         .stdout_has = {},
         .stderr_has = {"--colour"},
         .never_shown = {"sim serving"}},
        {.name = "key option does not exist",
         .config = one_reader,
         .script = nullptr,
         .piped = nullptr,
         .arguments = {"--operator-key", operator_key_text},
         .environment = {},
         .port_taken = false,
         .succeeds = false,
         .stdout_has = {},
         .stderr_has = {"--operator-key"},
         .never_shown = {"sim serving"}},
        {.name = "environment key of the wrong length",
         .config = one_reader,
         .script = nullptr,
         .piped = nullptr,
         .arguments = {},
         .environment = {{"ZELKTCP_OPERATOR_KEY", "00112233"}},
         .port_taken = false,
         .succeeds = false,
         .stdout_has = {},
         .stderr_has = {"zelktcp-sim: ZELKTCP_OPERATOR_KEY must be 32 hex digits (16 bytes)\n"},
         .never_shown = {"sim serving", "00112233"}},
        {.name = "port held by another program",
         .config = one_reader,
         .script = nullptr,
         .piped = nullptr,
         .arguments = {},
         .environment = {},
         .port_taken = true,
         .succeeds = false,
         .stdout_has = {},
         .stderr_has = {"zelktcp-sim: port {port} of reader 0 cannot be used: Address already in use\n"},
         .never_shown = {"sim serving"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t port = free_tcp_port();
        const std::string directory = make_test_directory();
        std::vector<std::string> arguments;
        if (c.config != nullptr) {
            write_text_file(directory + "/sim.toml", replace_port(c.config, port));
            arguments.insert(arguments.end(), {"--config", directory + "/sim.toml"});
        }
        if (c.script != nullptr) {
            write_text_file(directory + "/script.txt", c.script);
            arguments.insert(arguments.end(), {"--script", directory + "/script.txt"});
        }
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const int holder = c.port_taken ? hold_port(port) : -1;
        if (c.port_taken) {
            ASSERT_GE(holder, 0) << "port " << port;
        }

        child_process process{};
        ASSERT_TRUE(child_start(ZELKTCP_SIM_PATH, arguments, c.environment, c.piped != nullptr, directory,
                                "sim", process));
        if (c.piped != nullptr) {
            const std::string input = c.piped;
            ASSERT_EQ(static_cast<ssize_t>(input.size()),
                      write(process.stdin_write, input.data(), input.size()));
            close(process.stdin_write);
        }
        const int status = child_wait(process, run_limit);
        if (holder >= 0) close(holder);

        const std::string out = read_text_file(process.stdout_path);
        const std::string err = read_text_file(process.stderr_path);
        if (c.succeeds) {
            EXPECT_EQ(0, status) << "stderr:\n" << err;
        } else {
            EXPECT_GT(status, 0) << "stderr:\n" << err;
        }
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
        remove_test_directory(directory);
    }
}

// Connects to the simulator on 127.0.0.1, retrying while it is still starting up.
int connect_with_deadline(uint16_t port) {
    const auto deadline = std::chrono::steady_clock::now() + network_limit;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    while (std::chrono::steady_clock::now() < deadline) {
        const int client = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) return client;
        close(client);
        std::this_thread::sleep_for(connect_retry);
    }
    return -1;
}

// Frames from the reader, cut by their length byte; `pending` keeps bytes of a frame not yet complete.
struct frame_reader {
    int socket;
    bytes pending;
};

// The next whole frame, or an empty one when none arrived before the deadline.
bytes next_frame(frame_reader &reader, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (!reader.pending.empty() && reader.pending.size() >= reader.pending[0] && reader.pending[0] >= 2) {
            const bytes frame(reader.pending.begin(), reader.pending.begin() + reader.pending[0]);
            reader.pending.erase(reader.pending.begin(), reader.pending.begin() + reader.pending[0]);
            return frame;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd waiting{reader.socket, POLLIN, 0};
        if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return {};
        uint8_t chunk[256];
        const ssize_t count = recv(reader.socket, chunk, sizeof chunk, 0);
        if (count <= 0) return {};
        reader.pending.insert(reader.pending.end(), chunk, chunk + count);
    }
}

bool send_frame(int socket, const bytes &frame) {
    return send(socket, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

TEST(sim_run_test, scripted_tag_reaches_raw_host) {
    const uint16_t port = free_tcp_port();
    const std::string directory = make_test_directory();
    write_text_file(
        directory + "/sim.toml",
        replace_port("[[readers]]\nindex = 2\nport = {port}\nreader_id = \"12 34 56 78 9A BC\"\n", port));
    // wait holds the tag back until the host's session is open, so the reader does not drop it.
    write_text_file(directory + "/script.txt", "wait 2 20s\ntag 2 04A1B2C3\n");
    child_process process{};
    ASSERT_TRUE(child_start(ZELKTCP_SIM_PATH,
                            {"--config", directory + "/sim.toml", "--script", directory + "/script.txt"}, {},
                            false, directory, "sim", process));

    const int host = connect_with_deadline(port);
    ASSERT_GE(host, 0) << "no connection to port " << port << "\n" << read_text_file(process.stderr_path);
    frame_reader frames{host, {}};
    const auto deadline = std::chrono::steady_clock::now() + network_limit;
    const bytes helo = {0x08, 0xC0, /* HELO */ 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC /* reader ID */};
    EXPECT_EQ(hex(helo), hex(next_frame(frames, deadline)));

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
        if (frame.empty()) break;
        received += hex(frame) + "\n";
        echo_seen = echo_seen || frame == echo;
        tag_seen = tag_seen || frame == tag_event;
    }
    EXPECT_TRUE(echo_seen) << "expected " << hex(echo) << ", received:\n" << received;
    EXPECT_TRUE(tag_seen) << "expected " << hex(tag_event) << ", received:\n" << received;

    // The script has ended without quit, so the simulator serves until it is told to end.
    kill(process.pid, SIGTERM);
    EXPECT_EQ(0, child_wait(process, run_limit));
    close(host);
    const std::string out = read_text_file(process.stdout_path);
    for (const char *line : {"sim RDR02 host connected\n", "Tag: 04A1B2C3\n",
                             "sim RDR02 led 0x011 (led1 1, led2 1, led3 0) for 3000 ms, second code 0x300\n",
                             "sim console input ended; serving until SIGINT or SIGTERM\n"}) {
        EXPECT_NE(std::string::npos, out.find(line)) << "stdout lacks: " << line << "\n" << out;
    }
    remove_test_directory(directory);
}

} // namespace
