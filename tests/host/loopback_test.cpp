// The host library over real sockets on 127.0.0.1 against a scripted peer thread that plays the reader with
// fixed frames: cuts, several frames in one write, time-outs, closes and resets, the authenticated session.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zelktcp/host.h>

using namespace zelktcp_host;
using namespace std::chrono_literals;

namespace {

using bytes = std::vector<uint8_t>;
using steady = std::chrono::steady_clock;

// Every wait of the peer ends by then, so a broken host library cannot hang a test.
constexpr auto peer_timeout = 5s;

bytes of(std::span<const uint8_t> view) {
    return bytes(view.begin(), view.end());
}

bytes joined(std::initializer_list<bytes> parts) {
    bytes all;
    for (const bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Rounds up, so that poll does not wake just before the deadline and spin: 0.3 ms left becomes 1.
// A deadline that has passed gives 0, since a negative value would make poll wait without end.
int wait_ms(steady::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A partial send counts as failure, so a script never goes on after half a frame. MSG_NOSIGNAL
// turns a send on a connection the host has ended into a false result instead of a SIGPIPE that
// would kill the test process.
bool peer_send(int fd, const bytes &data) {
    return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// Reads exactly `count` bytes within the peer time-out.
std::optional<bytes> peer_read(int fd, size_t count) {
    // One deadline for the whole read, so bytes that trickle in cannot extend the wait.
    const auto deadline = steady::now() + peer_timeout;
    bytes data(count);
    size_t got = 0;
    while (got < count) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, wait_ms(deadline)) <= 0) return std::nullopt;
        const ssize_t n = ::recv(fd, data.data() + got, count - got, 0);
        // An orderly close and an error both end the read here. Bytes already received are
        // dropped, since the callers need the full count or nothing.
        if (n <= 0) return std::nullopt;
        got += static_cast<size_t>(n);
    }
    return data;
}

// Reads one host frame: length byte, then the rest.
std::optional<bytes> peer_read_frame(int fd) {
    const auto length = peer_read(fd, 1);
    // A length below 2 cannot belong to a frame. The lone byte is returned instead of nullopt, so
    // the caller's comparison can show what arrived. Otherwise the byte counts itself, and length
    // - 1 bytes remain to be read.
    if (!length || (*length)[0] < 2) return length;
    const auto rest = peer_read(fd, (*length)[0] - 1);
    if (!rest) return std::nullopt;
    return joined({*length, *rest});
}

// Waits until the host ends the connection: 0 for an orderly close, the errno of a reset, -1 on time-out.
int peer_wait_end(int fd) {
    const auto deadline = steady::now() + peer_timeout;
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, wait_ms(deadline)) <= 0) return -1;
        // Bytes that still arrive are read and thrown away; only the way the connection ends is of
        // interest here.
        uint8_t scratch[64];
        const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
        if (n == 0) return 0;
        if (n < 0) return errno;
    }
}

int listen_on_loopback(int backlog, uint16_t &port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one and test runs do not collide. getsockname
    // below reads back which port it chose. The caller owns the returned descriptor.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    socklen_t size = sizeof address;
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size), 0);
    port = ntohs(address.sin_port);
    return fd;
}

// A peer on 127.0.0.1 that accepts one connection and runs `script` on it in its own thread.
struct scripted_peer {
    int listener = -1;
    uint16_t port = 0;
    std::thread thread;

    explicit scripted_peer(std::function<void(int)> script) {
        // Listening starts before the thread does, so port is set when the constructor returns and
        // a host may connect before the thread reaches accept.
        listener = listen_on_loopback(1, port);
        // The thread holds this object's address, which is why copying is deleted below. Whatever
        // a script captures by reference must be declared before the peer, so that it outlives the
        // join in the destructor.
        thread = std::thread([this, script = std::move(script)] {
            pollfd entry{listener, POLLIN, 0};
            // Waits with a limit before accept, which would block for good if the host never came
            // and would then hold up the join.
            if (poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(peer_timeout).count())) <= 0) {
                ADD_FAILURE() << "the host never connected";
                return;
            }
            const int fd = ::accept(listener, nullptr, nullptr);
            const int one = 1;
            // Sends small frames at once instead of letting Nagle's algorithm hold them back for
            // an acknowledgement.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // An ASSERT inside a script returns from the script alone. The close below still runs,
            // so the host sees the connection end instead of waiting for its time-out.
            script(fd);
            ::close(fd);
        });
    }
    ~scripted_peer() {
        // The script must have finished before the listener it uses is closed. The join also
        // orders what the script wrote to captured variables before later reads in the test.
        thread.join();
        ::close(listener);
    }
    scripted_peer(const scripted_peer &) = delete;
    scripted_peer &operator=(const scripted_peer &) = delete;
};

// The same six bytes as the payload of helo, so a received HELO must yield this ID.
const reader_id test_id = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
const bytes helo = {0x08, 0xC0, /* HELO */ 0x01, 0x02, 0x03, 0x04, 0x05, 0x06 /* reader ID */};
const bytes echo = {0x02, 0x80}; // keep-alive echo
const bytes plain_helo_ok = {0x02, 0x50};
// Nine bytes in all: the two header bytes, the tag 0xB0, a two-byte length with the high byte
// first (00 04), and four bytes of value.
const bytes tag_event_frame = {0x09, 0x80, /* I-Block */ 0xB0, 0x00, 0x04, /* tag event */ 0x04, 0xA1,
                               0xB2, 0xC3};
const bytes identity_text = {'t', 'q', '4', '8', '/', 'R', 'D', 'R'};
// The length byte is 0x0D = 13: two header bytes, three of tag and length, and the eight
// characters of the text.
const bytes identity_reply = joined({{0x0D, 0x80, 0x81, 0x00, 0x08}, identity_text});

void expect_frame(int fd, const bytes &expected, const char *what) {
    const auto frame = peer_read_frame(fd);
    // Leaves only this helper when it fails; the calling script goes on with its next step.
    ASSERT_TRUE(frame.has_value()) << "no " << what << " from the host";
    EXPECT_EQ(*frame, expected) << what << ": got " << hex_text(*frame) << ", expected "
                                << hex_text(expected);
}

void connect_to(connection &conn, const scripted_peer &peer) {
    ASSERT_EQ(open_connection(conn, "127.0.0.1", peer.port, 2s), status::ok) << conn.error;
    EXPECT_EQ(conn.state, host_state::connected);
}

TEST(host_loopback_test, reassembles_the_helo_cut_at_every_position) {
    // The HELO has 8 bytes, so the cut runs from 1 to 7 and both parts are never empty.
    for (size_t cut = 1; cut < helo.size(); ++cut) {
        SCOPED_TRACE("HELO cut after byte " + std::to_string(cut));
        scripted_peer peer([cut](int fd) {
            ASSERT_TRUE(peer_send(fd, bytes(helo.begin(), helo.begin() + cut)));
            // The byte the host sends below serves as a signal. Until it arrives the rest is held
            // back, so the host's first wait is certain to see the cut part alone, whatever the
            // timing of the threads.
            ASSERT_TRUE(peer_read(fd, 1).has_value()) << "the host never asked for the rest";
            ASSERT_TRUE(peer_send(fd, joined({bytes(helo.begin() + cut, helo.end()), echo})));
            // Keeps the connection open until the host is done; returning at once would close it
            // while the host may still be reading.
            peer_wait_end(fd);
        });
        connection conn;
        connect_to(conn, peer);
        EXPECT_EQ(receive_helo(conn, 50ms), status::timed_out) << "a cut HELO must not count as received";
        EXPECT_EQ(conn.state, host_state::connected);
        ASSERT_EQ(send_raw(conn, bytes{0xEE}), status::ok) << conn.error;
        // Works only if the timed-out call above kept the first part in the connection's buffer,
        // since the peer sends those bytes once.
        ASSERT_EQ(receive_helo(conn), status::ok) << conn.error;
        EXPECT_EQ(conn.id, test_id);
        EXPECT_EQ(conn.state, host_state::announced);
        block b;
        // The echo came in the same write as the end of the HELO, so it must have stayed buffered
        // behind it.
        ASSERT_EQ(receive_frame(conn, b), status::ok) << conn.error;
        EXPECT_EQ(of(conn.last_frame.view()), echo) << "got " << hex_text(conn.last_frame.view());
    }
}

TEST(host_loopback_test, cuts_several_frames_from_one_write) {
    bytes longest = {0x52, 0x80};
    longest.resize(82, 0x00);
    scripted_peer peer([&longest](int fd) {
        // The three blocks after the HELO arrive before the host has opened its session, so they
        // must survive the HELO-OK exchange and come out in order afterwards.
        ASSERT_TRUE(peer_send(fd, joined({helo, echo, tag_event_frame, longest})));
        expect_frame(fd, plain_helo_ok, "plain HELO-OK");
        peer_wait_end(fd);
    });
    connection conn;
    connect_to(conn, peer);
    ASSERT_EQ(receive_helo(conn), status::ok) << conn.error;
    ASSERT_EQ(start_plain_session(conn), status::ok) << conn.error;
    EXPECT_EQ(conn.state, host_state::plain);

    block b;
    ASSERT_EQ(receive_block(conn, b), status::ok) << conn.error;
    EXPECT_TRUE(is_keep_alive(b)) << "first block: " << hex_text(conn.last_frame.view());
    ASSERT_EQ(receive_block(conn, b), status::ok) << conn.error;
    tlv_list items;
    ASSERT_TRUE(tlv_parse(b.data(), items));
    tag_event event;
    ASSERT_TRUE(tag_event_from_tlv(items.items[0], event)) << hex_text(b.data());
    EXPECT_EQ(of(event.view()), (bytes{0x04, 0xA1, 0xB2, 0xC3}));
    ASSERT_EQ(receive_block(conn, b), status::ok) << conn.error;
    EXPECT_EQ(of(conn.last_frame.view()), longest);
}

TEST(host_loopback_test, a_wait_ends_at_its_deadline) {
    scripted_peer peer([](int fd) { peer_wait_end(fd); });
    connection conn;
    connect_to(conn, peer);
    const auto start = steady::now();
    EXPECT_EQ(receive_helo(conn, 100ms), status::timed_out);
    const auto waited = steady::now() - start;
    EXPECT_GE(waited, 100ms);
    // A generous upper bound, so a busy machine does not fail the test; the lower bound is the
    // strict one.
    EXPECT_LT(waited, 2s);
    EXPECT_EQ(conn.state, host_state::connected) << "a time-out leaves the session as it was";
}

TEST(host_loopback_test, reports_a_reader_that_closes_inside_a_frame) {
    // Sends 3 of the 8 announced bytes and returns, whereupon the peer closes the connection in
    // the middle of the frame.
    scripted_peer peer([](int fd) { peer_send(fd, bytes{0x08, 0xC0, 0x01}); });
    connection conn;
    connect_to(conn, peer);
    EXPECT_EQ(receive_helo(conn), status::closed);
    EXPECT_NE(conn.error.find("inside a frame, after 08 C0 01"), std::string::npos) << conn.error;
    EXPECT_EQ(conn.state, host_state::closed);
}

TEST(host_loopback_test, refuses_frames_no_reader_sends) {
    struct bad_case {
        // Each entry breaks one rule of the stream: the first three have a length outside 2 to 82,
        // the last is a HELO in shape but has type 0x40 instead of 0xC0, without the top bit that
        // marks frames from the reader.
        const char *name;
        bytes sent;
        const char *error;
    };
    const bad_case cases[] = {
        {"length byte 1", {0x01, 0xC0}, "invalid frame length byte: 01"},
        {"length byte 0", {0x00}, "invalid frame length byte: 00"},
        {"length byte 83", {0x53}, "invalid frame length byte: 53"},
        {"direction bit clear",
         {0x08, 0x40, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06},
         "without the reader's direction bit: 08 40"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scripted_peer peer([&c](int fd) {
            peer_send(fd, c.sent);
            peer_wait_end(fd);
        });
        connection conn;
        connect_to(conn, peer);
        EXPECT_EQ(receive_helo(conn), status::malformed);
        EXPECT_NE(conn.error.find(c.error), std::string::npos) << conn.error;
        EXPECT_EQ(conn.state, host_state::closed);
    }
}

TEST(host_loopback_test, refuses_another_block_in_place_of_the_helo) {
    scripted_peer peer([](int fd) {
        peer_send(fd, echo);
        peer_wait_end(fd);
    });
    connection conn;
    connect_to(conn, peer);
    // The echo is a well-formed frame of the wrong kind at this point, hence unexpected and not
    // malformed.
    EXPECT_EQ(receive_helo(conn), status::unexpected);
    EXPECT_NE(conn.error.find("got 02 80"), std::string::npos) << conn.error;
}

TEST(host_loopback_test, a_request_keeps_other_blocks_for_later) {
    scripted_peer peer([](int fd) {
        ASSERT_TRUE(peer_send(fd, helo));
        expect_frame(fd, plain_helo_ok, "plain HELO-OK");
        expect_frame(fd, {0x04, 0x00, /* I-Block */ 0x00, 0x00 /* identity */}, "identity request");
        // The event goes out ahead of the reply in one write, so the host meets it while it is
        // still looking for the identity reply.
        ASSERT_TRUE(peer_send(fd, joined({tag_event_frame, identity_reply})));
        expect_frame(fd, {0x04, 0x00, 0x02, 0x00 /* version */}, "version request");
        // The version request is left unanswered on purpose: the second request of the test needs
        // a connection that is open but silent.
        peer_wait_end(fd);
    });
    connection conn;
    connect_to(conn, peer);
    ASSERT_EQ(receive_helo(conn), status::ok) << conn.error;
    ASSERT_EQ(start_plain_session(conn), status::ok) << conn.error;

    data_payload command;
    ASSERT_TRUE(command_identity(command));
    tlv_item reply;
    // Waits for an item with the reply tag and sets other blocks aside; the receive_block below
    // must then return the tag event that was passed over.
    ASSERT_EQ(request(conn, command, tag_identity_reply, reply), status::ok) << conn.error;
    EXPECT_EQ(of(reply.view()), identity_text);

    block b;
    ASSERT_EQ(receive_block(conn, b), status::ok) << conn.error;
    EXPECT_EQ(of(b.data()), bytes(tag_event_frame.begin() + 2, tag_event_frame.end()))
        << "the tag event that came before the reply must be kept";

    data_payload version;
    ASSERT_TRUE(command_version(version));
    EXPECT_EQ(request(conn, version, tag_version, reply, 100ms), status::timed_out);
    EXPECT_NE(conn.error.find("no reply with tag 02"), std::string::npos) << conn.error;
}

TEST(host_loopback_test, refuses_calls_that_do_not_fit_the_state) {
    connection conn;
    block b;
    // This first group runs on a connection that was never opened, so the refusals must come from
    // the state check and not from a failing socket.
    EXPECT_EQ(receive_helo(conn), status::bad_request);
    EXPECT_EQ(send_data(conn, bytes{0x00, 0x00}), status::bad_request);
    EXPECT_EQ(receive_block(conn, b), status::bad_request);
    EXPECT_EQ(send_raw(conn, bytes{0x02, 0x00}), status::bad_request);
    EXPECT_EQ(auth_step2(conn), status::bad_request);

    scripted_peer peer([](int fd) {
        ASSERT_TRUE(peer_send(fd, helo));
        peer_wait_end(fd);
    });
    connect_to(conn, peer);
    ASSERT_EQ(receive_helo(conn), status::ok) << conn.error;
    EXPECT_EQ(send_secured_helo_ok(conn), status::bad_request) << "no keys before authentication";
    EXPECT_EQ(auth_step1(conn, 3, default_admin_key), status::bad_request) << "key numbers are 1 and 2";
    EXPECT_EQ(send_data(conn, bytes{0x00, 0x00}), status::bad_request) << "no session opened yet";
    ASSERT_EQ(start_plain_session(conn), status::ok) << conn.error;
    // The link is ready for data now, so the size alone is the reason: 81 bytes is one more than a
    // frame can carry.
    EXPECT_EQ(send_data(conn, bytes(81, 0x00)), status::bad_request);
    // The session is already plain, and the HELO-OK that opens it may be sent once only.
    EXPECT_EQ(start_plain_session(conn), status::bad_request);
    close_connection(conn);
}

TEST(host_loopback_test, refuses_a_closed_port) {
    // Lets the kernel choose a free port and gives it up at once, which leaves a port number on
    // which nobody listens. The connect is then refused straight away instead of timing out.
    uint16_t port = 0;
    ::close(listen_on_loopback(1, port));
    connection conn;
    EXPECT_EQ(open_connection(conn, "127.0.0.1", port, 2s), status::socket_error);
    EXPECT_NE(conn.error.find("refused"), std::string::npos) << conn.error;
    // A failed open must leave no descriptor behind in the connection.
    EXPECT_EQ(conn.socket, -1);
}

TEST(host_loopback_test, refuses_a_host_that_is_not_ipv4) {
    // IPv6 literals: refused without asking a name server.
    for (const char *host : {"::1", "fe80::1"}) {
        SCOPED_TRACE(host);
        connection conn;
        EXPECT_EQ(open_connection(conn, host, 4001, 2s), status::bad_request);
        EXPECT_NE(conn.error.find("cannot resolve"), std::string::npos) << conn.error;
        EXPECT_EQ(conn.socket, -1);
    }
}

TEST(host_loopback_test, a_connect_that_is_never_answered_times_out) {
    // With a backlog of 0 and one connection waiting to be accepted, the listener drops further handshakes.
    uint16_t port = 0;
    const int listener = listen_on_loopback(0, port);
    // Takes the one place in the queue. Nobody calls accept, so it stays there, and the object
    // must live until the second attempt is over.
    connection first;
    ASSERT_EQ(open_connection(first, "127.0.0.1", port, 2s), status::ok) << first.error;
    connection second;
    const auto start = steady::now();
    EXPECT_EQ(open_connection(second, "127.0.0.1", port, 200ms), status::timed_out) << second.error;
    // Only guards against waiting far beyond the 200 ms that were asked for.
    EXPECT_LT(steady::now() - start, 2s);
    EXPECT_EQ(second.socket, -1);
    ::close(listener);
}

TEST(host_loopback_test, abort_resets_and_close_ends_orderly) {
    struct end_case {
        const char *name;
        std::function<void(connection &)> end;
        // What peer_wait_end returns on the other side, so the test judges the end by what the
        // peer receives and not by the host's own state.
        int seen_by_peer;
    };
    const end_case cases[] = {
        {"abort", abort_connection, ECONNRESET},
        {"close", close_connection, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at -1, the value that also means a time-out, so a script that fails before its
        // wait cannot pass for an orderly close.
        int seen = -1;
        {
            scripted_peer peer([&seen](int fd) {
                ASSERT_TRUE(peer_send(fd, helo));
                seen = peer_wait_end(fd);
            });
            connection conn;
            connect_to(conn, peer);
            ASSERT_EQ(receive_helo(conn), status::ok) << conn.error;
            // The peer has sent its HELO and the host has read it, so no unread bytes remain; on
            // Linux those would turn even an ordinary close into a reset.
            c.end(conn);
            EXPECT_EQ(conn.socket, -1);
            EXPECT_EQ(conn.state, host_state::closed);
        }
        // Read after the inner block has ended: the peer's destructor has joined the thread by
        // then, so its write to seen is complete.
        EXPECT_EQ(seen, c.seen_by_peer) << "0 is an orderly close, " << ECONNRESET << " a reset";
    }
}

TEST(host_loopback_test, wait_closed_sees_the_reader_end_the_session) {
    scripted_peer peer([](int fd) {
        ASSERT_TRUE(peer_send(fd, helo));
        expect_frame(fd, {0x02, 0x10}, "frame of an unused kind");
        // The script returns after this, which closes the connection. The host therefore finds a
        // whole block before the end of the stream, and wait_closed has to read past it and still
        // report ok.
        peer_send(fd, echo);
    });
    connection conn;
    connect_to(conn, peer);
    ASSERT_EQ(receive_helo(conn), status::ok) << conn.error;
    ASSERT_EQ(send_frame(conn, 0x10, {}), status::ok) << conn.error;
    EXPECT_EQ(wait_closed(conn), status::ok) << conn.error;
    EXPECT_EQ(conn.state, host_state::closed);
}

TEST(host_loopback_test, wait_closed_nudges_a_reader_that_closes_only_when_bytes_arrive) {
    struct wait_case {
        const char *name;
        // The peer closes when a byte arrives or after its own 5 s limit. Within the host's 300 ms
        // the quiet mode must therefore time out, and the nudge mode can succeed only by sending
        // something itself.
        close_wait mode;
        status result;
    };
    const wait_case cases[] = {
        {"quiet", close_wait::quiet, status::timed_out},
        {"nudge", close_wait::nudge, status::ok},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scripted_peer peer([](int fd) {
            ASSERT_TRUE(peer_send(fd, helo));
            expect_frame(fd, {0x02, 0x10}, "frame of an unused kind");
            // Like a reader that refused a frame: it closes when it next receives something.
            peer_read(fd, 1);
        });
        connection conn;
        connect_to(conn, peer);
        ASSERT_EQ(receive_helo(conn), status::ok) << conn.error;
        ASSERT_EQ(send_frame(conn, 0x10, {}), status::ok) << conn.error;
        EXPECT_EQ(wait_closed(conn, 300ms, c.mode), c.result) << conn.error;
        // In the quiet case the peer is still waiting for a byte; closing ends that wait, so the
        // join need not sit out the peer's time-out.
        close_connection(conn);
    }
}

TEST(host_loopback_test, wait_closed_times_out_while_the_reader_stays) {
    scripted_peer peer([](int fd) {
        ASSERT_TRUE(peer_send(fd, helo));
        peer_wait_end(fd);
    });
    connection conn;
    connect_to(conn, peer);
    // The HELO lies unread at this point; arriving data must not be taken for the end of the
    // connection.
    EXPECT_EQ(wait_closed(conn, 100ms), status::timed_out);
}

// The reader's side of an authentication with fixed nonces, worked out with block operations so that the
// host library's CBC, chaining and counters are checked from outside.
struct reader_side {
    aes_key key = default_admin_key;
    aes_block reader_nonce = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                              0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
    // The host's nonce B, recovered from its step 2 message; it is new in each authentication.
    aes_block host_nonce{};
    secure_channel channel; // the reader's: send = reader to host
    aes_block host_chain{}; // the chaining value of the host's blocks
    // Number of the next secured host frame. It goes into the MAC, so a lost or repeated frame
    // would make the check fail.
    uint32_t host_counter = 0;

    // A single block without chaining; callers do the xor themselves where a message has more than
    // one block.
    aes_block encrypt(const aes_block &in) const {
        aes_block out{};
        EXPECT_TRUE(aes_encrypt_block(key, in, out));
        return out;
    }
    aes_block decrypt(const aes_key &with, const aes_block &in) const {
        aes_block out{};
        EXPECT_TRUE(aes_decrypt_block(with, in, out));
        return out;
    }
    // Takes one 16-byte block. There is no range check here, so callers first make sure that the
    // frame reaches offset + 16.
    static aes_block slice(const bytes &from, size_t offset) {
        aes_block out{};
        std::copy(from.begin() + offset, from.begin() + offset + aes_block_size, out.begin());
        return out;
    }
    static bytes answer(const aes_block &ciphertext) {
        // The length byte 0x12 is 18: two header bytes and one cipher block.
        return joined({{0x12, 0xF0}, bytes(ciphertext.begin(), ciphertext.end())});
    }

    // Checks one secured host frame of `type` block by block and returns its data.
    bytes open_host_frame(const bytes &frame, uint8_t type) {
        EXPECT_EQ(frame[1], type);
        EXPECT_EQ((frame.size() - 2) % aes_block_size, 0u) << hex_text(frame);
        bytes plain;
        for (size_t offset = 2; offset + aes_block_size <= frame.size(); offset += aes_block_size) {
            const aes_block ciphertext = slice(frame, offset);
            // CBC undone by hand: each plain block is the deciphered block xored with the
            // ciphertext before it. host_chain is a member because the chain runs on from one
            // frame to the next, so frames must be opened once each and in the order they came.
            const aes_block p = decrypt(channel.cipher_key, ciphertext);
            for (size_t i = 0; i < aes_block_size; ++i)
                plain.push_back(p[i] ^ host_chain[i]);
            host_chain = ciphertext;
        }
        // The last plain byte tells how many padding bytes there are, 1 to 16. The check below
        // comes before the subtractions, which would otherwise wrap for a wrong pad value.
        const size_t pad = plain.empty() ? 0 : plain.back();
        if (pad < 1 || pad > aes_block_size || plain.size() < pad + mac_size) {
            ADD_FAILURE() << "no padding and MAC in the host's block: " << hex_text(plain);
            return {};
        }
        plain.resize(plain.size() - pad);
        const bytes data(plain.begin(), plain.end() - mac_size);
        std::array<uint8_t, mac_size> mac{};
        // The MAC covers the counter, the frame type and the data. The counter moves on here, so
        // the first frame after an authentication is checked with 0, and the message below
        // subtracts one to name the value used.
        EXPECT_TRUE(mac_compute(channel.mac_key, host_counter++, type, data, mac));
        EXPECT_EQ(bytes(plain.end() - mac_size, plain.end()), of(mac))
            << "MAC of the host's block over counter " << host_counter - 1;
        return data;
    }

    // Plays steps 1 and 2, sending `before_answer` ahead of the step 1 answer; `proof` makes the step 2
    // answer from B.
    void authenticate(int fd, const std::function<aes_block(const aes_block &)> &proof,
                      const bytes &before_answer = {}) {
        expect_frame(fd, {0x02, 0x72}, "HELO-Auth step 1 with key 2");
        // The first answer is the reader's nonce A in a single enciphered block. Bytes in
        // before_answer travel ahead of it in the same write, so the host meets them while it
        // waits for this answer.
        ASSERT_TRUE(peer_send(fd, joined({before_answer, answer(encrypt(reader_nonce))})));
        const auto step2 = peer_read_frame(fd);
        ASSERT_TRUE(step2.has_value());
        // Two header bytes and two cipher blocks; the fixed offsets 2 and 18 below rely on this
        // size.
        ASSERT_EQ(step2->size(), 34u) << hex_text(*step2);
        EXPECT_EQ((*step2)[1], 0x72);
        const aes_block first = slice(*step2, 2);
        const aes_block second = slice(*step2, 18);
        // The two blocks are chained from a zero start value, so the first deciphers directly to
        // B, while the second needs the xor with the first ciphertext before it shows A rotated by
        // one bit.
        host_nonce = decrypt(key, first);
        aes_block rotated = decrypt(key, second);
        for (size_t i = 0; i < aes_block_size; ++i)
            rotated[i] ^= first[i];
        EXPECT_EQ(rotated, rotate_left_1bit(reader_nonce)) << "second half of step 2 must be rot(A)";
        // A plain tag event may come between the answers: the host must keep it.
        ASSERT_TRUE(peer_send(fd, tag_event_frame));
        ASSERT_TRUE(peer_send(fd, answer(encrypt(proof(host_nonce)))));
        // Both sides compute the session keys from the shared key, A and B, so this can happen
        // only after B is known. The host's chain and counter start again from zero along with the
        // new keys.
        ASSERT_TRUE(derive_session_keys(key, reader_nonce, host_nonce, channel));
        host_chain = aes_block{};
        host_counter = 0;
    }

    void expect_secured_helo_ok(int fd) {
        const auto helo_ok = peer_read_frame(fd);
        ASSERT_TRUE(helo_ok.has_value());
        // One cipher block after the header: with no data, the MAC and the padding fill it
        // exactly.
        ASSERT_EQ(helo_ok->size(), 18u) << hex_text(*helo_ok);
        EXPECT_EQ(open_host_frame(*helo_ok, 0x50), bytes{}) << "the secured HELO-OK carries no data";
        // The reader's own chain starts from the ciphertext of the HELO-OK, the same block that
        // open_host_frame has just left in host_chain. The two directions go separate ways from
        // here on.
        channel.send_iv = slice(*helo_ok, 2);
    }
};

TEST(host_loopback_test, authenticates_and_chains_both_directions_from_the_helo_ok) {
    reader_side reader;
    scripted_peer peer([&reader](int fd) {
        ASSERT_TRUE(peer_send(fd, helo));
        // rotate_left_1bit is the genuine proof: the reader shows that it could decipher B by
        // returning it rotated.
        reader.authenticate(fd, rotate_left_1bit);
        reader.expect_secured_helo_ok(fd);

        const auto request_frame = peer_read_frame(fd);
        ASSERT_TRUE(request_frame.has_value());
        EXPECT_EQ(reader.open_host_frame(*request_frame, 0x20), (bytes{0x00, 0x00}));
        wire_frame reply;
        // Sealing advances the channel's chain and counter, so reply and event must be sealed in
        // the order in which they are sent.
        ASSERT_TRUE(secure_frame(reader.channel, 0xA0, joined({{0x81, 0x00, 0x08}, identity_text}), reply));
        wire_frame event;
        ASSERT_TRUE(secure_frame(reader.channel, 0xA0,
                                 bytes(tag_event_frame.begin() + 2, tag_event_frame.end()), event));
        ASSERT_TRUE(peer_send(fd, joined({of(reply.view()), of(event.view())})));

        const auto keep_alive = peer_read_frame(fd);
        ASSERT_TRUE(keep_alive.has_value());
        EXPECT_EQ(keep_alive->size(), 18u) << hex_text(*keep_alive);
        EXPECT_EQ(reader.open_host_frame(*keep_alive, 0x20), bytes{});
        wire_frame echoed;
        ASSERT_TRUE(secure_frame(reader.channel, 0xA0, {}, echoed));
        ASSERT_TRUE(peer_send(fd, of(echoed.view())));
        peer_wait_end(fd);
    });
    connection conn;
    connect_to(conn, peer);
    ASSERT_EQ(receive_helo(conn), status::ok) << conn.error;
    ASSERT_EQ(authenticate(conn, key_number_admin, default_admin_key), status::ok) << conn.error;
    EXPECT_EQ(conn.state, host_state::secure);
    EXPECT_EQ(conn.channel.send_counter, 1u) << "the secured HELO-OK used counter 0";
    EXPECT_EQ(conn.channel.receive_counter, 0u);
    EXPECT_EQ(conn.channel.send_iv, conn.channel.receive_iv) << "both chains start at the HELO-OK";
    EXPECT_EQ(conn.auth_key, aes_key{}) << "the authentication key is forgotten after step 2";

    data_payload command;
    ASSERT_TRUE(command_identity(command));
    tlv_item reply;
    // The plain tag event from the handshake and the reply are both waiting; the request must pass
    // over the first and keep it.
    ASSERT_EQ(request(conn, command, tag_identity_reply, reply), status::ok) << conn.error;
    EXPECT_EQ(of(reply.view()), identity_text);

    block b;
    ASSERT_EQ(receive_block(conn, b), status::ok) << conn.error;
    // Kept blocks come out in order of arrival, so the event sent between the handshake answers
    // precedes the secured one that followed the identity reply.
    EXPECT_EQ(b.type, 0x80) << "the plain tag event from the handshake comes first";
    ASSERT_EQ(receive_block(conn, b), status::ok) << conn.error;
    EXPECT_EQ(b.type, 0xA0);
    EXPECT_EQ(of(b.data()), bytes(tag_event_frame.begin() + 2, tag_event_frame.end()));

    ASSERT_EQ(send_keep_alive(conn), status::ok) << conn.error;
    ASSERT_EQ(receive_block(conn, b), status::ok) << conn.error;
    EXPECT_TRUE(is_keep_alive(b));
    // The host has sealed the HELO-OK, the identity request and the keep-alive. The next line
    // counts three as well: the reply, the event and the echo. The plain tag event does not move
    // the counter.
    EXPECT_EQ(conn.channel.send_counter, 3u);
    EXPECT_EQ(conn.channel.receive_counter, 3u);
}

TEST(host_loopback_test, reauthenticates_a_secure_session) {
    const bytes old_event = {0xB0, 0x00, 0x01, 0x01};
    const bytes new_event = {0xB0, 0x00, 0x01, 0x02};
    reader_side reader;
    scripted_peer peer([&](int fd) {
        ASSERT_TRUE(peer_send(fd, helo));
        reader.authenticate(fd, rotate_left_1bit);
        reader.expect_secured_helo_ok(fd);
        // Sent under the old keys before the reader saw the new step 1.
        wire_frame old_frame;
        ASSERT_TRUE(secure_frame(reader.channel, 0xA0, old_event, old_frame));
        // The old frame reaches the host after it has sent its new step 1 but before the answer.
        // The host must still open it, so the old channel has to stay in use until the new keys
        // exist.
        reader.authenticate(fd, rotate_left_1bit, of(old_frame.view()));
        reader.expect_secured_helo_ok(fd);
        wire_frame new_frame;
        ASSERT_TRUE(secure_frame(reader.channel, 0xA0, new_event, new_frame));
        ASSERT_TRUE(peer_send(fd, of(new_frame.view())));
        peer_wait_end(fd);
    });
    connection conn;
    connect_to(conn, peer);
    ASSERT_EQ(receive_helo(conn), status::ok) << conn.error;
    ASSERT_EQ(authenticate(conn, key_number_admin, default_admin_key), status::ok) << conn.error;
    // The second call starts from the secure state and runs the full handshake again with a new
    // host nonce, against the peer's second authenticate.
    ASSERT_EQ(authenticate(conn, key_number_admin, default_admin_key), status::ok) << conn.error;
    EXPECT_EQ(conn.channel.send_counter, 1u) << "the new session starts its counters again";

    struct arrival {
        uint8_t type;
        bytes data;
    };
    const bytes plain_event(tag_event_frame.begin() + 2, tag_event_frame.end());
    const arrival arrivals[] = {
        {0x80, plain_event}, // between the answers of the first authentication
        {0xA0, old_event},   // under the old keys, before the second step 1 answer
        {0x80, plain_event}, // between the answers of the second authentication
        {0xA0, new_event},   // under the new keys
    };
    // The order checked here is the order of sending, across both authentications: neither of them
    // may drop or reorder blocks already kept.
    for (const auto &a : arrivals) {
        block b;
        ASSERT_EQ(receive_block(conn, b), status::ok) << conn.error;
        EXPECT_EQ(b.type, a.type);
        EXPECT_EQ(of(b.data()), a.data) << "got " << hex_text(b.data());
    }
}

TEST(host_loopback_test, refuses_a_reader_answer_that_does_not_prove_the_key) {
    reader_side reader;
    scripted_peer peer([&reader](int fd) {
        ASSERT_TRUE(peer_send(fd, helo));
        // Returns B without the rotation. It is enciphered with the right key, so only the
        // comparison of the deciphered value can reveal it.
        reader.authenticate(fd, [](const aes_block &b) { return b; });
        peer_wait_end(fd);
    });
    connection conn;
    connect_to(conn, peer);
    ASSERT_EQ(receive_helo(conn), status::ok) << conn.error;
    EXPECT_EQ(authenticate(conn, key_number_admin, default_admin_key), status::auth_failed);
    EXPECT_NE(conn.error.find("does not prove the key"), std::string::npos) << conn.error;
    EXPECT_EQ(conn.state, host_state::closed);
}

TEST(host_loopback_test, refuses_an_is_block_with_a_wrong_mac) {
    reader_side reader;
    scripted_peer peer([&reader](int fd) {
        ASSERT_TRUE(peer_send(fd, helo));
        reader.authenticate(fd, rotate_left_1bit);
        reader.expect_secured_helo_ok(fd);
        // The cipher chain is left intact, so the block deciphers and its padding is right. The
        // MAC was computed over counter 1 while the host expects 0, which makes the MAC the one
        // thing that fails.
        reader.channel.send_counter = 1; // as if the reader skipped a block
        wire_frame event;
        ASSERT_TRUE(secure_frame(reader.channel, 0xA0, bytes{0xB0, 0x00, 0x00}, event));
        ASSERT_TRUE(peer_send(fd, of(event.view())));
        peer_wait_end(fd);
    });
    connection conn;
    connect_to(conn, peer);
    ASSERT_EQ(receive_helo(conn), status::ok) << conn.error;
    ASSERT_EQ(authenticate(conn, key_number_admin, default_admin_key), status::ok) << conn.error;
    block b;
    // The plain event sent during the handshake comes out first; the bad block is behind it.
    ASSERT_EQ(receive_block(conn, b), status::ok) << "the plain tag event of the handshake";
    EXPECT_EQ(receive_block(conn, b), status::integrity_failed);
    EXPECT_NE(conn.error.find("MAC is wrong (receive counter 0)"), std::string::npos) << conn.error;
    EXPECT_EQ(conn.state, host_state::closed);
}

TEST(host_loopback_test, a_reader_that_answers_nothing_or_closes_refused_the_key) {
    struct refusal_case {
        const char *name;
        bool answer_step1;
        bool close; // else it stays silent with the connection open, as the reader does
        // The text must name the step that failed and say whether the reader stayed silent or
        // closed, as both give the same status.
        const char *error;
    };
    const refusal_case cases[] = {
        {.name = "silent at step 1",
         .answer_step1 = false,
         .close = false,
         .error = "refused HELO-Auth step 1 with key number 2 (no answer in time)"},
        {.name = "silent at step 2",
         .answer_step1 = true,
         .close = false,
         .error = "refused HELO-Auth step 2: the key is wrong (no answer in time)"},
        {.name = "closed at step 1",
         .answer_step1 = false,
         .close = true,
         .error = "refused HELO-Auth step 1 with key number 2 (connection closed)"},
        {.name = "closed at step 2",
         .answer_step1 = true,
         .close = true,
         .error = "refused HELO-Auth step 2: the key is wrong (connection closed)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reader_side reader;
        scripted_peer peer([&reader, &c](int fd) {
            ASSERT_TRUE(peer_send(fd, helo));
            expect_frame(fd, {0x02, 0x72}, "HELO-Auth step 1");
            if (c.answer_step1) {
                ASSERT_TRUE(peer_send(fd, reader_side::answer(reader.encrypt(reader.reader_nonce))));
                // Step 2 is read before the script may end. Closing with unread bytes would send a
                // reset instead of the orderly close this case is about.
                EXPECT_TRUE(peer_read_frame(fd).has_value()) << "no step 2 from the host";
            }
            if (!c.close) peer_wait_end(fd);
        });
        connection conn;
        connect_to(conn, peer);
        ASSERT_EQ(receive_helo(conn), status::ok) << conn.error;
        // The short limit keeps the two silent cases quick, and it is well below the peer's own 5
        // s, so the host gives up first.
        EXPECT_EQ(authenticate(conn, key_number_admin, default_admin_key, 300ms), status::auth_failed);
        EXPECT_NE(conn.error.find(c.error), std::string::npos) << conn.error;
        EXPECT_EQ(conn.state, host_state::closed);
        close_connection(conn);
    }
}

TEST(host_loopback_test, parses_endpoints) {
    struct endpoint_case {
        const char *text;
        bool valid;
        const char *host;
        uint16_t port;
    };
    // Ports run from 1 to 65535, so 0 and 65536 are the nearest values outside. The other refusals
    // lack the port, the host or the digits after the colon, or have a letter among them.
    const endpoint_case cases[] = {
        {.text = "127.0.0.1:4001", .valid = true, .host = "127.0.0.1", .port = 4001},
        {.text = "localhost:65535", .valid = true, .host = "localhost", .port = 65535},
        {.text = "127.0.0.1:0", .valid = false, .host = "", .port = 0},
        {.text = "127.0.0.1:65536", .valid = false, .host = "", .port = 0},
        {.text = "127.0.0.1", .valid = false, .host = "", .port = 0},
        {.text = ":4001", .valid = false, .host = "", .port = 0},
        {.text = "127.0.0.1:", .valid = false, .host = "", .port = 0},
        {.text = "127.0.0.1:40x1", .valid = false, .host = "", .port = 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string host;
        uint16_t port = 0;
        ASSERT_EQ(parse_endpoint(c.text, host, port), c.valid);
        // After a refusal the outputs are not looked at, so the table's empty host and port 0 are
        // mere fillers.
        if (!c.valid) continue;
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
}

} // namespace
