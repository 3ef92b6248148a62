// Tags the simulator refuses before sending (a text that is not a tag) and tags the reader drops, each
// named in one error line.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "commands/command_table.h"
#include "support/sim_run.h"

namespace {

using namespace std::chrono_literals;

// Checks at two levels what becomes of a tag command that cannot reach a host. The first test
// calls command_parse directly and compares its verdict and error text for good and bad spellings.
// The second starts the simulator as a child process, connects a socket as its host and searches
// the child's standard error for the reason a well-formed tag was dropped. It advances by waiting
// for what the child prints or sends, so that the tag command comes after the connection.
// run_limit bounds each wait separately, not the whole run.
constexpr auto run_limit = 20s;

struct tag_text_case {
    const char *line;
    const char *error; // null: the line is a tag command
};

TEST(tag_refusal_test, tag_text_is_whole_hex_pairs_or_characters) {
    const char *form = "a tag is hex pairs such as 04A1B2C3, 04 A1 B2 or 04:a1:b2, or @ and characters";
    const std::string zz = std::string("tag: 'z' is not a hex digit (") + form + ")";
    const std::string odd = std::string("tag: '123' has an odd number of hex digits (") + form + ")";
    const std::string g = std::string("tag: 'G' is not a hex digit (") + form + ")";
    const std::string single = std::string("tag: '1' is a single hex digit (") + form + ")";
    const std::string trailing = std::string("tag: 'C' is a single hex digit (") + form + ")";
    const std::string none = std::string("tag: the text has no hex digits (") + form + ")";
    const std::string dash = std::string("tag: '-' is not a hex digit (") + form + ")";
    const tag_text_case cases[] = {
        {"tag 0 04A1B2C3", nullptr},
        {"tag 0 04 a1 b2 c3", nullptr},
        {"tag 0 04:A1:B2:C3", nullptr},
        {"tag 0 04A1 :B2\tC3", nullptr},
        {"tag 0 @AB1", nullptr},
        {"tag 0 @ x", nullptr},
        {"tag 0 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF", nullptr},
        {"tag 0 zz", zz.c_str()},
        {"tag 0 123", odd.c_str()},
        {"tag 0 0G", g.c_str()},
        {"tag 0 1 2 3", single.c_str()},
        {"tag 0 04 A1 B2 C", trailing.c_str()},
        {"tag 0 ::", none.c_str()},
        {"tag 0 04-A1", dash.c_str()},
        {"tag 0 @", "tag: @ must be followed by the tag's characters"},
        {"tag 0 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF00",
         "tag: the text gives 33 bytes, more than the 32 a tag holds"},
        {"tag 0 @0123456789ABCDEF0123456789ABCDEFX",
         "tag: the text has 33 characters after @, more than the 32 a tag holds"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        console_command command{};
        std::string error;
        const bool parsed = command_parse(c.line, command, error);
        if (c.error == nullptr) {
            EXPECT_TRUE(parsed) << error;
            EXPECT_EQ(command_kind::tag, command.kind);
        } else {
            EXPECT_FALSE(parsed);
            EXPECT_EQ(c.error, error);
        }
    }
}

// A script goes through the console's parser: the same text gets the same message, after the script's
// name and line.
TEST(tag_refusal_test, a_script_refuses_a_tag_text_in_the_consoles_words) {
    const char line[] = "tag 0 04-A1";
    console_command command{};
    std::string message;
    ASSERT_FALSE(command_parse(line, command, message));
    sim_run sim;
    sim_options options;
    options.script = std::string(line) + "\n";
    options.arguments = {"--exit-on-eof"};
    options.console = false;
    ASSERT_TRUE(sim.start(options)) << sim.err();
    EXPECT_EQ(1, sim.wait(run_limit));
    const std::string errors = sim.err();
    EXPECT_NE(std::string::npos,
              errors.find("zelktcp-sim: " + sim.file("script.txt") + ":1: " + message + "\n"))
        << errors;
}

// A TCP connection to the reader on 127.0.0.1:`port`, or -1.
int connect_loopback(uint16_t port) {
    const int socket_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(socket_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(socket_fd);
        return -1;
    }
    return socket_fd;
}

// Reads `count` bytes, waiting at most `limit` in all; false when they do not come.
bool read_bytes(int socket_fd, size_t count, std::chrono::milliseconds limit) {
    // One deadline covers the whole read, so bytes that trickle in cannot restart the limit with
    // each recv.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<uint8_t> data(count);
    size_t have = 0;
    while (have < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd waiting{socket_fd, POLLIN, 0};
        // The time left is tested first because poll takes a negative timeout as a wait without
        // end; a remainder under 1 ms truncates to 0 and counts as expired.
        if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
        // Asking only for the bytes still missing leaves later ones in the socket and keeps recv
        // inside the vector.
        const ssize_t got = recv(socket_fd, data.data() + have, count - have, 0);
        if (got <= 0) return false;
        have += static_cast<size_t>(got);
    }
    return true;
}

struct drop_case {
    const char *name;
    const char *registers; // TOML lines of the reader's registers, or ""
    bool open_session;     // the host answers HELO with HELO-OK (plain session)
    const char *error;     // the line on standard error; the tag is line 1, or line 2 after wait
};

TEST(tag_refusal_test, dropped_tag_names_why) {
    const drop_case cases[] = {
        {.name = "host connected without a session",
         .registers = "",
         .open_session = false,
         .error =
             "zelktcp-sim: stdin:1: tag: RDR00 dropped tag 04A1B2C3: its host has not answered the HELO yet "
             "(or has gone silent)\n"},
        {.name = "register 0x60 suppresses",
         .registers = "registers = { 0x60 = \"03\" }\n",
         .open_session = true,
         .error =
             "zelktcp-sim: stdin:2: tag: RDR00 dropped tag 04A1B2C3: register 0x60 suppresses tag events\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim_run sim;
        sim_options options;
        options.readers = {{0, 0, c.registers}};
        options.arguments = {"--exit-on-eof"};
        ASSERT_TRUE(sim.start(options)) << sim.err();
        const uint16_t port = sim.port();
        const int host = connect_loopback(port);
        ASSERT_GE(host, 0);
        ASSERT_TRUE(read_bytes(host, 8, run_limit)) << "no HELO from the reader";
        if (c.open_session) {
            const uint8_t helo_ok[] = {0x02, 0x50 /* HELO-OK: plain session */};
            ASSERT_EQ(2, send(host, helo_ok, sizeof helo_ok, 0));
            ASSERT_TRUE(sim.command("wait 0 20s"));
        }
        // The connected line comes from a library thread; wait for it so that the tag meets a host.
        ASSERT_TRUE(sim.wait_line("sim RDR00 host connected", run_limit));
        ASSERT_TRUE(sim.command("tag 0 04A1B2C3"));
        EXPECT_EQ(0, sim.quit(run_limit));
        close(host);
        const std::string errors = sim.err();
        EXPECT_NE(std::string::npos, errors.find(c.error)) << errors;
    }
}

} // namespace
