// Whole runs of the built zelktcp-host on 127.0.0.1: against the built zelktcp-sim (plain and authenticated
// sessions, keys, commands, tag events, refusals) and against small fake readers that answer wrongly or not
// at all.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.h"
#include "support/sim_run.h"

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;

// Has to stay above the longest run expected here (listen --seconds 10) and below the 60000 ms
// time-out given in the secure-only case, which relies on being stopped by this limit if the tool
// waits.
constexpr auto tool_limit = 30s;
constexpr auto sim_stop_limit = 10s;
constexpr auto sim_line_limit = 10s;
// One budget for the whole life of a fake reader, from waiting for the connection to the last
// read. It is below tool_limit, so the reader's thread does not outlast a tool that hangs.
constexpr auto fake_limit = 10s;

// Both keys are repeated in reader_with_keys and must stay equal to it. The cases also swap them
// to get a well-formed key that the reader does not accept, and search the tool's output for them.
const char operator_key_text[] = "00112233445566778899AABBCCDDEEFF";
const char admin_key_text[] = "FFEEDDCCBBAA99887766554433221100";
// The same 16 bytes as admin_key_text, spaced and ended by a newline, to show that a key file may
// be written this way. A leak could take this form too, so the cases also look for its first three
// bytes.
const char admin_key_file_text[] = "FF EE DD CC BB AA 99 88 77 66 55 44 33 22 11 00\n";

// Reader 0 of a simulator, after `top` and with `tables`, and the keys when given.
sim_options simulator(const std::string &top, const std::string &tables, const std::string &operator_key = "",
                      const std::string &admin_key = "") {
    sim_options options;
    options.top = top;
    options.readers = {{0, 0, tables}};
    options.operator_key = operator_key;
    options.admin_key = admin_key;
    return options;
}

const char reader_id_line[] = "reader_id = \"12 34 56 78 9A BC\"\n";
const sim_options one_reader = simulator("", reader_id_line);
const sim_options reader_with_keys = simulator("", reader_id_line, operator_key_text, admin_key_text);
const sim_options secure_only_reader = simulator("security_policy = 1\n", "");
const sim_options no_admin_key_reader = simulator("security_policy = 4\n", "");
// Register 0x60 second byte bit 7: removals are reported, presence as B1 00.
const sim_options reader_reporting_removals = simulator("", "registers = { 0x60 = \"00 80\" }\n");

// Replaces each occurrence of `marker`, which must not be empty: an empty one matches at every
// position and the loop would not end.
std::string replace_all(std::string text, const std::string &marker, const std::string &value) {
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
        text.replace(at, marker.size(), value);
    return text;
}

// True when each of `texts` is found in `output`, each after the one before.
bool shows_in_order(const std::string &output, const std::vector<std::string> &texts, std::string &missing) {
    // An empty list leaves this loop unentered and gives true, with `missing` untouched.
    size_t from = 0;
    for (const auto &text : texts) {
        const size_t at = output.find(text, from);
        if (at == std::string::npos) {
            missing = text;
            return false;
        }
        // Stepping past the match means that a text listed twice must be there twice; overlapping
        // matches do not count.
        from = at + text.size();
    }
    return true;
}

struct run_case {
    const char *name;
    const sim_options *simulator;       // null: no simulator runs
    const char *script;                 // commands for the simulator's --script, null for none
    std::vector<std::string> arguments; // of zelktcp-host; {port} and {key_file} replaced
    environment_list environment;       // of zelktcp-host
    const char *key_file;               // what {key_file} holds; null for no file
    int exit_status;
    // Compared whole, so one extra or missing line fails the case; stderr_has and sim_shows hold
    // pieces to be found.
    const char *stdout_text; // all of zelktcp-host's standard output
    // Pieces of its standard error, with {port} replaced. A message that holds the path of the
    // test directory is split around it, because that path differs from run to run.
    std::vector<std::string> stderr_has;
    std::vector<std::string> never_shown; // neither on zelktcp-host's standard output nor its error
    // run_one also waits for these texts before it stops the simulator, so a text that does not
    // come costs sim_line_limit before the case fails.
    std::vector<std::string> sim_shows;   // on the simulator's standard output, in this order
    mode_t key_file_mode = 0600;
    bool key_file_is_fifo = false; // a FIFO that nothing writes to stands in {key_file}'s place
};

// Starts the simulator of the case (when it has one), waits until it serves, runs zelktcp-host against it
// and checks both outputs. The simulator is stopped whatever happens.
void run_one(const run_case &c) {
    SCOPED_TRACE(c.name);
    sim_run sim;
    if (c.simulator != nullptr) {
        sim_options options = *c.simulator;
        if (c.script != nullptr) options.script = c.script;
        options.console = false;
        ASSERT_TRUE(sim.start(options)) << "the simulator does not serve:\n" << sim.err();
    }
    const std::string port_text = std::to_string(c.simulator != nullptr ? sim.port() : free_tcp_port());
    const std::string key_path = sim.file("key");
    if (c.key_file_is_fifo) {
        ASSERT_EQ(0, mkfifo(key_path.c_str(), 0600));
    } else if (c.key_file != nullptr) {
        write_text_file(key_path, c.key_file);
        ASSERT_EQ(0, chmod(key_path.c_str(), c.key_file_mode));
    }
    std::vector<std::string> arguments;
    for (const auto &argument : c.arguments)
        arguments.push_back(replace_all(replace_all(argument, "{port}", port_text), "{key_file}", key_path));

    child_process tool;
    const bool started =
        child_start(ZELKTCP_HOST_TOOL_PATH, arguments, c.environment, false, sim.directory, "host", tool);
    const int status = started ? child_wait(tool, tool_limit) : -1;
    std::string sim_output;
    if (c.simulator != nullptr) {
        // The simulator's lines come from its own threads: wait for them before it is stopped.
        for (const auto &text : c.sim_shows)
            sim.wait_line(text, sim_line_limit);
        EXPECT_EQ(0, sim.stop(sim_stop_limit));
        sim_output = sim.out();
    }
    ASSERT_TRUE(started);

    const std::string out = read_text_file(tool.stdout_path);
    const std::string err = read_text_file(tool.stderr_path);
    EXPECT_EQ(c.exit_status, status) << "stdout:\n" << out << "stderr:\n" << err;
    EXPECT_EQ(c.stdout_text, out) << "stderr:\n" << err;
    for (const auto &text : c.stderr_has)
        EXPECT_NE(std::string::npos, err.find(replace_all(text, "{port}", port_text)))
            << "stderr lacks: " << text << "\n"
            << err;
    for (const auto &text : c.never_shown) {
        EXPECT_EQ(std::string::npos, out.find(text)) << "stdout shows: " << text;
        EXPECT_EQ(std::string::npos, err.find(text)) << "stderr shows: " << text;
    }
    std::string missing;
    EXPECT_TRUE(shows_in_order(sim_output, c.sim_shows, missing))
        << "the simulator's output lacks, in order: " << missing << "\n"
        << sim_output;
}

TEST(HostToolRun, Sessions) {
    const run_case cases[] = {
        {"plain session, read commands",
         &one_reader,
         nullptr,
         {"127.0.0.1:{port}", "version", "identity", "identity-short", "reader-id"},
         {},
         nullptr,
         0,
         "version: 01 00 00\nidentity: tq48/RDR\nidentity-short: tq48/RDR\nreader-id: 12 34 56 78 9A BC\n",
         {},
         {"warning"},
         {}},
        {"plain session, commands without reply reach the reader in order",
         &one_reader,
         nullptr,
         {"127.0.0.1:{port}", "led", "1", "2", "30", "output", "on", "buzzer", "2", "led", "idle"},
         {},
         nullptr,
         0,
         "led: sent\noutput: sent\nbuzzer: sent\nled: sent\n",
         {},
         {},
         {"sim RDR00 led 0x021 (led1 1, led2 2, led3 0) for 30000 ms", "sim RDR00 buzzer 20 ms\n",
          "sim RDR00 buzzer 200 ms\n", "sim RDR00 led 0x500 (led1 0, led2 0, led3 5)"}},
        {"JSON lines",
         &one_reader,
         nullptr,
         {"--json", "127.0.0.1:{port}", "version", "identity", "reader-id", "buzzer", "1"},
         {},
         nullptr,
         0,
         "{\"command\":\"version\",\"reply\":\"010000\"}\n"
         "{\"command\":\"identity\",\"reply\":\"747134382F524452\",\"text\":\"tq48/RDR\"}\n"
         "{\"command\":\"reader-id\",\"reply\":\"123456789ABC\"}\n"
         "{\"command\":\"buzzer\",\"result\":\"sent\"}\n",
         {},
         {},
         {"sim RDR00 buzzer 5000 ms\n"}},
        {"operator key from the environment",
         &reader_with_keys,
         nullptr,
         {"--key-number", "1", "127.0.0.1:{port}", "reader-id", "identity-short"},
         {{"ZELKTCP_OPERATOR_KEY", operator_key_text}},
         nullptr,
         0,
         "reader-id: 12 34 56 78 9A BC\nidentity-short: tq48/RDR\n",
         {},
         {operator_key_text, "warning"},
         {"HELO-Auth (2->3)"}},
        {"administrator key from the environment: registers are written and reloaded",
         &reader_with_keys,
         nullptr,
         {"--key-number", "2", "127.0.0.1:{port}", "write-register", "0x64", "80", "buzzer", "2",
          "load-defaults", "buzzer", "2"},
         {{"ZELKTCP_ADMIN_KEY", admin_key_text}},
         nullptr,
         0,
         "write-register: sent\nbuzzer: sent\nload-defaults: sent\nbuzzer: sent\n",
         {},
         {admin_key_text, "warning"},
         {"sim RDR00 buzzer 500 ms\n", "sim RDR00 buzzer 200 ms\n"}},
        {"key file wins over the environment",
         &reader_with_keys,
         nullptr,
         {"--key-number", "2", "--key-file", "{key_file}", "127.0.0.1:{port}", "version"},
         {{"ZELKTCP_ADMIN_KEY", operator_key_text}},
         admin_key_file_text,
         0,
         "version: 01 00 00\n",
         {},
         {admin_key_text, "FF EE DD", operator_key_text, "warning"},
         {}},
        {"operator session: the reader ignores administrator commands, the tool warns",
         &reader_with_keys,
         nullptr,
         {"--key-number", "1", "127.0.0.1:{port}", "write-register", "0x64", "80", "buzzer", "2"},
         {{"ZELKTCP_OPERATOR_KEY", operator_key_text}},
         nullptr,
         0,
         "write-register: sent\nbuzzer: sent\n",
         {"zelktcp-host: warning: write-register needs a session authenticated with the administrator key "
          "(--key-number 2); the reader ignores it in this one\n"},
         {"load-defaults"},
         {"!admin", "sim RDR00 buzzer 200 ms\n"}},
        {"library default key, with a warning",
         &one_reader,
         nullptr,
         {"--key-number", "2", "127.0.0.1:{port}", "version"},
         {},
         nullptr,
         0,
         "version: 01 00 00\n",
         {"zelktcp-host: warning: using the library's default administrator key, which every host knows\n"},
         {},
         {"HELO-Auth (2->3)"}},
        {"reset ends the connection",
         &one_reader,
         nullptr,
         {"127.0.0.1:{port}", "version", "reset"},
         {},
         nullptr,
         0,
         "version: 01 00 00\nreset: sent\n",
         {},
         {},
         {"---- cpu_reset_delayed ----\n", "sim RDR00 host disconnected\n"}},
    };
    for (const auto &c : cases)
        run_one(c);
}

TEST(HostToolRun, RefusalsAndBadInput) {
    const run_case cases[] = {
        {"wrong key",
         &reader_with_keys,
         nullptr,
         {"--timeout", "1500", "--key-number", "1", "127.0.0.1:{port}", "version"},
         {{"ZELKTCP_OPERATOR_KEY", admin_key_text}},
         nullptr,
         5,
         "",
         {"zelktcp-host: authentication with key number 1: the reader refused HELO-Auth step 2: the key is "
          "wrong ("},
         {admin_key_text},
         {}},
        {"disabled key number",
         &no_admin_key_reader,
         nullptr,
         {"--timeout", "1500", "--key-number", "2", "127.0.0.1:{port}", "version"},
         {},
         nullptr,
         5,
         "",
         {"zelktcp-host: authentication with key number 2: the reader refused HELO-Auth step 1 with key "
          "number 2"},
         {},
         {}},
        // Reported at once: a tool that waited out its time-out would be stopped by tool_limit first.
        {"plain session on a reader that serves only authenticated hosts",
         &secure_only_reader,
         nullptr,
         {"--timeout", "60000", "127.0.0.1:{port}", "version"},
         {},
         nullptr,
         3,
         "",
         {"zelktcp-host: version: the reader closed the connection right after HELO-OK; a reader that serves "
          "only authenticated hosts does so (--key-number authenticates)\n"},
         {},
         {"HELO-OK !secure"}},
        {"connection refused",
         nullptr,
         nullptr,
         {"127.0.0.1:{port}", "version"},
         {},
         nullptr,
         3,
         "",
         {"zelktcp-host: connect to 127.0.0.1:{port} failed: Connection refused\n"},
         {},
         {}},
        {"IPv6 address: a bad argument",
         nullptr,
         nullptr,
         {"::1:{port}", "version"},
         {},
         nullptr,
         2,
         "",
         {"zelktcp-host: cannot resolve ::1 to an IPv4 address: "},
         {},
         {}},
        {"key file that others can read: used, with a warning",
         &reader_with_keys,
         nullptr,
         {"--key-number", "2", "--key-file", "{key_file}", "127.0.0.1:{port}", "version"},
         {},
         admin_key_file_text,
         0,
         "version: 01 00 00\n",
         {"zelktcp-host: warning: key file '/", "/key' is readable by other users; chmod 600 it\n"},
         {admin_key_text, "FF EE DD"},
         {"HELO-Auth (2->3)"},
         0644},
        {"FIFO in place of the key file is refused at once",
         nullptr,
         nullptr,
         {"--key-number", "1", "--key-file", "{key_file}", "127.0.0.1:{port}", "version"},
         {},
         nullptr,
         2,
         "",
         {"/key cannot be read: not a regular file\n"},
         {},
         {},
         0600,
         true},
        {"key of the wrong length in the environment",
         nullptr,
         nullptr,
         {"--key-number", "1", "127.0.0.1:{port}", "version"},
         {{"ZELKTCP_OPERATOR_KEY", "abcdef"}},
         nullptr,
         2,
         "",
         {"zelktcp-host: ZELKTCP_OPERATOR_KEY must hold 32 hex digits (16 bytes)\n"},
         {"abcdef"},
         {}},
        {"bad command",
         nullptr,
         nullptr,
         {"127.0.0.1:{port}", "buzzer", "9"},
         {},
         nullptr,
         2,
         "",
         {"zelktcp-host: buzzer needs 1 (long), 2 (short) or 3 (medium), not '9'\n"},
         {},
         {}},
    };
    for (const auto &c : cases)
        run_one(c);
}

TEST(HostToolRun, ListenPrintsTagEvents) {
    const run_case cases[] = {
        {"presented tag",
         &one_reader,
         "wait 0 20s\ntag 0 04A1B2C3\n",
         {"127.0.0.1:{port}", "listen", "--seconds", "4"},
         {},
         nullptr,
         0,
         "tag presented: 04 A1 B2 C3\n",
         {},
         {},
         {"Tag: 04A1B2C3\n"}},
        {"presented and removed, as JSON, after a command",
         &reader_reporting_removals,
         "wait 0 20s\ntag 0 04A1B2C3\nremove 0\n",
         {"--json", "127.0.0.1:{port}", "version", "listen", "--seconds", "4"},
         {},
         nullptr,
         0,
         "{\"command\":\"version\",\"reply\":\"010000\"}\n"
         "{\"command\":\"listen\",\"event\":\"presented\",\"tag\":\"04A1B2C3\"}\n"
         "{\"command\":\"listen\",\"event\":\"removed\"}\n",
         {},
         {},
         {"Tag: 04A1B2C3\n", "sim RDR00 tag removed\n"}},
    };
    for (const auto &c : cases)
        run_one(c);
}

// The one port of the ephemeral range in the tool's own network namespace, where nothing listens.
constexpr uint16_t self_port = 40000;

// Brings up the loopback interface of the calling thread's network namespace.
bool loopback_up() {
    // The socket carries no data; it is the handle for the interface requests, which act on the
    // network namespace it was made in. It must therefore be opened on the thread that has moved
    // to the new namespace.
    const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0) return false;
    ifreq loopback{};
    // sizeof counts the terminating zero, so 3 bytes are copied.
    std::memcpy(loopback.ifr_name, "lo", sizeof "lo");
    // The flags are read first because setting them replaces the whole set; IFF_UP is added to
    // what is there. A new network namespace starts with its loopback down.
    bool up = ioctl(control, SIOCGIFFLAGS, &loopback) == 0;
    if (up) {
        // The | works on int, while the field is a short, hence the cast back.
        loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
        up = ioctl(control, SIOCSIFFLAGS, &loopback) == 0;
    }
    close(control);
    return up;
}

// Makes self_port the whole ephemeral range of the calling thread's network namespace.
bool ephemeral_range_is_self_port() {
    // The setting takes the lowest and the highest port, so the text is "40000 40000" and leaves
    // one port to choose.
    const std::string range = std::to_string(self_port) + " " + std::to_string(self_port);
    // Under /proc/sys/net the kernel shows the settings of the opening thread's network namespace.
    // Called from a thread that had not left the original namespace, this would change the port
    // range of the whole machine.
    const int setting = open("/proc/sys/net/ipv4/ip_local_port_range", O_WRONLY | O_CLOEXEC);
    if (setting < 0) return false;
    // The value has to go in with one write, so a short count is a failure and is not continued.
    const bool written = write(setting, range.data(), range.size()) == static_cast<ssize_t>(range.size());
    close(setting);
    return written;
}

// Starts zelktcp-host in a network namespace of its own, with loopback up and self_port as the whole
// ephemeral range, to connect to 127.0.0.1:self_port: the kernel gives its socket that very port, and the
// connection meets itself. The namespace is made on a thread of its own, from which the child inherits it.
// False with `why` when it cannot be made (it takes root).
bool start_tool_meeting_itself(const std::string &directory, child_process &tool, std::string &why) {
    bool started = false;
    // unshare moves just the calling thread, so the rest of the test process keeps its network and
    // later tests are not affected. The namespace lives on through the child after this thread has
    // ended.
    std::thread maker([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            why = std::string("no network namespace of its own: ") + std::strerror(errno);
            return;
        }
        if (!loopback_up() || !ephemeral_range_is_self_port()) {
            why = "the namespace's loopback or port range cannot be set";
            return;
        }
        started = child_start(ZELKTCP_HOST_TOOL_PATH, {"127.0.0.1:" + std::to_string(self_port), "version"},
                              {}, false, directory, "host", tool);
        if (!started) why = "zelktcp-host cannot be started";
    });
    // The thread writes `started`, `tool` and `why` through references; they may be read only
    // after this join.
    maker.join();
    return started;
}

// When a socket connects to its own address and port, its SYN comes back to itself and TCP
// completes the connection as a simultaneous open. connect then succeeds though nothing listens,
// and the tool has to notice this itself and end with status 3, as for an ordinary refusal.
TEST(HostToolRun, AConnectionThatMeetsItselfIsRefused) {
    const std::string directory = make_test_directory();
    child_process tool;
    std::string why;
    if (!start_tool_meeting_itself(directory, tool, why)) {
        remove_test_directory(directory);
        // Without the rights for a namespace the test is skipped, not failed, and the reason is
        // shown.
        GTEST_SKIP() << why;
    }
    EXPECT_EQ(3, child_wait(tool, tool_limit));
    EXPECT_EQ(
        "zelktcp-host: connect to 127.0.0.1:40000 failed: Connection refused (the connection met itself: "
        "nothing listens there)\n",
        read_text_file(tool.stderr_path));
    EXPECT_EQ("", read_text_file(tool.stdout_path));
    remove_test_directory(directory);
}

// A reader played by the test: it sends a HELO, waits for `expected` bytes from the host and answers with
// `answer`, or closes the connection when `answer` is empty (`close_after` later, unless the host closes
// first); then it waits for the host to close, having ended the connection itself first when
// `end_after_answer`.
struct fake_reader {
    // Owned by the test, not by the thread: it is closed after the join, since fake_serve may
    // still be using it.
    int listener = -1;
    uint16_t port = 0;
    // Must be joined before the struct goes away, because destroying a joinable std::thread ends
    // the program. It stays empty when the case does not accept.
    std::thread thread;
};

bool fake_listen(fake_reader &reader) {
    reader.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and bind picks a free one; getsockname then reads back which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (reader.listener < 0 ||
        bind(reader.listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(reader.listener, 1) != 0 ||
        getsockname(reader.listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return false;
    reader.port = ntohs(address.sin_port);
    return true;
}

// Waits for readability until `deadline`; false when it passed.
bool readable(int fd, std::chrono::steady_clock::time_point deadline) {
    // Rounded up, so that a remainder of 0.4 ms becomes a wait of 1 ms and not 0, which would give
    // up before the deadline.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd waiting{fd, POLLIN, 0};
    // The check for a positive rest comes first, as poll takes a negative time-out as "wait
    // without end". A closed connection counts as readable too; the recv that follows tells the
    // difference.
    return left.count() > 0 && poll(&waiting, 1, static_cast<int>(left.count())) > 0;
}

void fake_serve(int listener, size_t expected, bytes answer, bool end_after_answer,
                std::chrono::milliseconds close_after) {
    const auto deadline = std::chrono::steady_clock::now() + fake_limit;
    if (!readable(listener, deadline)) return;
    const int host = accept(listener, nullptr, nullptr);
    if (host < 0) return;
    const uint8_t helo[] = {0x08, 0xC0, /* HELO */ 0x00, 0x00, 0x00, 0x00, 0x00, 0x01 /* reader ID */};
    send(host, helo, sizeof helo, MSG_NOSIGNAL);
    size_t received = 0;
    uint8_t chunk[256];
    while (received < expected && readable(host, deadline)) {
        const ssize_t count = recv(host, chunk, sizeof chunk, 0);
        if (count <= 0) break;
        received += static_cast<size_t>(count);
    }
    if (!answer.empty()) {
        send(host, answer.data(), answer.size(), MSG_NOSIGNAL);
        // An orderly end (FIN), which the host reads after the answer.
        if (end_after_answer) shutdown(host, SHUT_WR);
        while (readable(host, deadline) && recv(host, chunk, sizeof chunk, 0) > 0) {}
    } else {
        readable(host, std::chrono::steady_clock::now() + close_after);
    }
    close(host);
}

struct fake_case {
    const char *name;
    bool accepts;    // false: the port listens but nothing answers
    size_t expected; // bytes from the host before the answer
    bytes answer;    // empty: the connection is closed instead
    std::vector<std::string> arguments;
    int exit_status;
    const char *message;                      // all of zelktcp-host's standard error
    bool end_after_answer = false;            // the reader ends the connection once it has answered
    std::chrono::milliseconds close_after{0}; // with no answer: how long the reader waits before it closes
};

// What the host sends before the fake reader answers: 02 50 (plain HELO-OK), then a command or a keep-alive.
constexpr size_t helo_ok_and_request = 2 + 4;
// These counts decide when the fake reader answers. Too small a count lets the answer overtake the
// host's request; too large a one keeps the reader waiting for more bytes until fake_limit.
constexpr size_t helo_ok_and_keep_alive = 2 + 2;
constexpr size_t helo_ok = 2;
// A frame that is well formed but answers no command. The command is thus still open when the
// connection ends, yet the reader has sent something after HELO-OK, so the tool must not blame an
// authenticated-only reader.
const bytes keep_alive_echo = {0x02, 0x80 /* empty I-Block from the reader */};

TEST(HostToolRun, ReadersThatAnswerWrongly) {
    const fake_case cases[] = {
        {"no HELO in time",
         false,
         0,
         {},
         {"--timeout", "300", "127.0.0.1:{port}", "version"},
         4,
         "zelktcp-host: waiting for the reader's HELO: no data from the reader in time (time-out 300 ms); a "
         "reader serves one host at a time, and another host may be holding this one\n"},
        {"reply with a broken TLV",
         true,
         helo_ok_and_request,
         {0x05, 0x80, /* I-Block */ 0x02, 0x09, 0x01 /* version, 9 value bytes claimed, 1 sent */},
         {"127.0.0.1:{port}", "version"},
         6,
         "zelktcp-host: version: data block with a broken TLV: 02 09 01\n"},
        {"version reply without bytes",
         true,
         helo_ok_and_request,
         {0x04, 0x80, /* I-Block */ 0x02, 0x00 /* version, empty */},
         {"127.0.0.1:{port}", "version"},
         6,
         "zelktcp-host: version: broken reply of 0 bytes, not 3\n"},
        {"reader ID reply of three bytes",
         true,
         helo_ok_and_request,
         {0x07, 0x80, /* I-Block */ 0x03, 0x03, 0x01, 0x02, 0x03 /* reader ID, 3 bytes */},
         {"127.0.0.1:{port}", "reader-id"},
         6,
         "zelktcp-host: reader-id: broken reply of 3 bytes, not 6: 01 02 03\n"},
        {"frame without the reader's direction bit",
         true,
         helo_ok_and_request,
         {0x07, 0x00, /* I-Block of the host's direction */ 0x02, 0x03, 0x01, 0x00, 0x00},
         {"127.0.0.1:{port}", "version"},
         6,
         "zelktcp-host: version: frame without the reader's direction bit: 07 00 02 03 01 00 00\n"},
        {"tag event with a broken TLV while listening",
         true,
         helo_ok_and_keep_alive,
         {0x05, 0x80, /* I-Block */ 0xB0, 0x00, 0x04 /* tag present, 4 bytes claimed, none sent */},
         {"127.0.0.1:{port}", "listen", "--seconds", "10"},
         6,
         "zelktcp-host: listen: data block with a broken TLV: B0 00 04\n"},
        {"connection closed after the plain HELO-OK",
         true,
         helo_ok,
         {},
         {"127.0.0.1:{port}", "version"},
         3,
         "zelktcp-host: version: the reader closed the connection right after HELO-OK; a reader that serves "
         "only authenticated hosts does so (--key-number authenticates)\n"},
        {"plain session that the reader ends after answering: no word of authenticated hosts",
         true,
         helo_ok_and_request,
         keep_alive_echo,
         {"127.0.0.1:{port}", "version"},
         3,
         "zelktcp-host: version: the reader closed the connection\n",
         true},
        // A refusing reader closes as soon as the command arrives, not seconds later.
        {"plain session that the reader ends later without answering: no word of authenticated hosts",
         true,
         helo_ok_and_request,
         {},
         {"127.0.0.1:{port}", "version"},
         3,
         "zelktcp-host: version: the reader closed the connection\n",
         false,
         1500ms},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_reader reader;
        ASSERT_TRUE(fake_listen(reader));
        if (c.accepts)
            reader.thread = std::thread(fake_serve, reader.listener, c.expected, c.answer, c.end_after_answer,
                                        c.close_after);
        const std::string directory = make_test_directory();
        std::vector<std::string> arguments;
        for (const auto &argument : c.arguments)
            arguments.push_back(replace_all(argument, "{port}", std::to_string(reader.port)));
        child_process tool;
        const bool started =
            child_start(ZELKTCP_HOST_TOOL_PATH, arguments, {}, false, directory, "host", tool);
        const int status = started ? child_wait(tool, tool_limit) : -1;
        if (reader.thread.joinable()) reader.thread.join();
        close(reader.listener);
        ASSERT_TRUE(started);
        const std::string err = read_text_file(tool.stderr_path);
        EXPECT_EQ(c.exit_status, status) << err;
        EXPECT_EQ(c.message, err);
        EXPECT_EQ("", read_text_file(tool.stdout_path));
        remove_test_directory(directory);
    }
}

// A host of the test's own that connects to 127.0.0.1:`port` and waits for the reader's HELO: the reader then
// serves it. -1 when it gets none in time.
int connect_and_take_helo(uint16_t port) {
    const int host = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (host < 0 || connect(host, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (host >= 0) close(host);
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + fake_limit;
    uint8_t helo[8];
    size_t received = 0;
    while (received < sizeof helo && readable(host, deadline)) {
        const ssize_t count = recv(host, helo + received, sizeof helo - received, 0);
        if (count <= 0) break;
        received += static_cast<size_t>(count);
    }
    if (received < sizeof helo || helo[0] != 0x08 || helo[1] != 0xC0) {
        close(host);
        return -1;
    }
    return host;
}

// While the simulator's reader serves a first host, a second waits for its HELO in vain, and is told why.
TEST(HostToolRun, AHostThatWaitsWhileAnotherIsServedIsToldWhy) {
    sim_run sim;
    sim_options options = one_reader;
    options.console = false;
    ASSERT_TRUE(sim.start(options)) << "the simulator does not serve:\n" << sim.err();
    const int first_host = connect_and_take_helo(sim.port());
    EXPECT_LE(0, first_host);

    child_process tool;
    const bool started = child_start(
        ZELKTCP_HOST_TOOL_PATH, {"--timeout", "500", "127.0.0.1:" + std::to_string(sim.port()), "version"},
        {}, false, sim.directory, "host", tool);
    const int status = started ? child_wait(tool, tool_limit) : -1;
    if (first_host >= 0) close(first_host);
    EXPECT_EQ(0, sim.stop(sim_stop_limit));
    ASSERT_TRUE(started);
    EXPECT_EQ(4, status);
    EXPECT_EQ(
        "zelktcp-host: waiting for the reader's HELO: no data from the reader in time (time-out 500 ms); a "
        "reader serves one host at a time, and another host may be holding this one\n",
        read_text_file(tool.stderr_path));
    EXPECT_EQ("", read_text_file(tool.stdout_path));
}

} // namespace
