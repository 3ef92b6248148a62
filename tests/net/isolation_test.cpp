// A host that misbehaves stalls only its own reader: a well-behaved host on another reader keeps getting
// its replies within about one pass while the bad host does its worst, and the bad host's reader serves
// the next host once it has gone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/reader_table.h"
#include "support/host_session.h"

namespace zh = zelktcp_host;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// Passes of 2 ms per step: frames leave fast enough to fill a host's buffers within a second.
constexpr uint32_t step_ms = 2;
constexpr timing_settings fast_passes = {5000, 60000, 10000, step_ms, 1500};
constexpr milliseconds reply_margin{20};
// Without isolation a stalled send held every reader for seconds; a reply this late is that fault.
constexpr milliseconds stalled_reply{500};

// A raw host of reader 0 that opens a plain session and then misbehaves.
struct bad_host {
    int fd = -1;
    ~bad_host() {
        if (fd >= 0) close(fd);
    }
    // Connects with a receive buffer as small as the system allows when `tiny_receive_buffer`, reads the
    // HELO and sends the plain HELO-OK.
    bool open(uint16_t port, bool tiny_receive_buffer) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return false;
        if (tiny_receive_buffer) {
            const int smallest = 1;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) return false;
        uint8_t helo[8];
        size_t got = 0;
        while (got < sizeof helo) {
            pollfd watched = {fd, POLLIN, 0};
            if (poll(&watched, 1, 5000) <= 0) return false;
            const ssize_t count = recv(fd, helo + got, sizeof helo - got, 0);
            if (count <= 0) return false;
            got += static_cast<size_t>(count);
        }
        const uint8_t helo_ok[] = {0x02, /* frame length */ 0x50 /* HELO-OK */};
        return send(fd, helo_ok, sizeof helo_ok, MSG_NOSIGNAL) == sizeof helo_ok;
    }
};

// Reply times of version requests on `conn` for `duration`, or until `done` holds; ends early at a failure.
std::vector<milliseconds> reply_times(zh::connection &conn, milliseconds duration,
                                      const std::atomic<bool> *done = nullptr) {
    std::vector<milliseconds> times;
    zh::data_payload read;
    if (!zh::command_version(read)) return times;
    const auto end = steady_clock::now() + duration;
    while (steady_clock::now() < end && (done == nullptr || !done->load())) {
        const auto asked = steady_clock::now();
        zh::tlv_item reply;
        const zh::status result = zh::request(conn, read, zh::tag_version, reply, std::chrono::seconds(20));
        times.push_back(std::chrono::duration_cast<milliseconds>(steady_clock::now() - asked));
        if (result != zh::status::ok) {
            ADD_FAILURE() << "request " << times.size() << ": " << zh::status_name(result) << " "
                          << conn.error;
            break;
        }
    }
    return times;
}

milliseconds percentile(std::vector<milliseconds> times, double fraction) {
    if (times.empty()) return milliseconds::max();
    std::sort(times.begin(), times.end());
    return times[static_cast<size_t>(fraction * static_cast<double>(times.size() - 1))];
}

// Most replies come within one pass of `readers` and the margin; none as late as a stalled reader's.
void expect_prompt_replies(const std::vector<milliseconds> &times, int readers) {
    const milliseconds one_pass{step_ms * (readers + 1)};
    ASSERT_GT(times.size(), 10u) << "the good host got too few replies";
    EXPECT_LE(percentile(times, 0.9).count(), (one_pass + reply_margin).count());
    EXPECT_LT(percentile(times, 1.0).count(), stalled_reply.count());
}

class isolation_test : public host_session_test {
  protected:
    // The bad host's reader serves a new host once the bad one has gone.
    void expect_reader_0_recovers() {
        ASSERT_TRUE(wait_event(callback_event::disconnect, 0, -1, std::chrono::seconds(10)));
        zh::connection next;
        ASSERT_NO_FATAL_FAILURE(connect_plain(next, 0));
        EXPECT_EQ(reply_times(next, milliseconds(50)).empty(), false) << "reader 0 does not answer";
    }
};

TEST_F(isolation_test, a_host_that_stops_reading_stalls_only_its_own_reader) {
    constexpr int readers = 2;
    start_readers(readers, fast_passes);
    bad_host bad;
    ASSERT_TRUE(bad.open(port_of(0), true));
    // The reader's own buffer for that host as small as it goes, so the stall comes within a second.
    const int smallest = 1;
    setsockopt(reader_table[0].host_socket.load(), SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
    zh::connection good;
    connect_plain(good, 1);

    std::atomic<bool> stop{false};
    std::thread presenter([&stop] {
        while (!stop.load()) {
            ZelkTcp_ReaderSendTag(0, "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF");
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
    std::atomic<bool> failed{false};
    std::thread watcher(
        [this, &failed] { failed.store(wait_console("RDR00:Send failed", std::chrono::seconds(15))); });
    const std::vector<milliseconds> times = reply_times(good, std::chrono::seconds(15), &failed);
    watcher.join();
    stop.store(true);
    presenter.join();
    EXPECT_TRUE(failed.load()) << "the host that stopped reading was never given up";
    expect_prompt_replies(times, readers);
    close(bad.fd);
    bad.fd = -1;
    expect_reader_0_recovers();
}

// Keep-alives as fast as TCP takes them, its echoes read and thrown away, until `stop`.
void flood(int fd, const std::atomic<bool> &stop) {
    std::vector<uint8_t> keep_alives(4096);
    for (size_t i = 0; i < keep_alives.size(); i += 2)
        keep_alives[i] = 0x02; // frame length; type 0x00: an empty I-Block
    uint8_t sink[4096];
    while (!stop.load()) {
        [[maybe_unused]] const ssize_t sent =
            send(fd, keep_alives.data(), keep_alives.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        pollfd watched = {fd, POLLIN, 0};
        if (poll(&watched, 1, 0) > 0 && recv(fd, sink, sizeof sink, 0) <= 0) return;
    }
}

TEST_F(isolation_test, hosts_that_flood_their_readers_slow_only_themselves) {
    constexpr int readers = 4;
    constexpr int flooders = readers - 1;
    start_readers(readers, fast_passes);
    bad_host bad[flooders];
    for (int reader = 0; reader < flooders; ++reader)
        ASSERT_TRUE(bad[reader].open(port_of(static_cast<uint8_t>(reader)), false));
    zh::connection good;
    connect_plain(good, flooders);

    std::atomic<bool> stop{false};
    std::vector<std::thread> floods;
    for (bad_host &host : bad)
        floods.emplace_back([&host, &stop] { flood(host.fd, stop); });
    const std::vector<milliseconds> times = reply_times(good, std::chrono::seconds(2));
    stop.store(true);
    for (std::thread &thread : floods)
        thread.join();
    expect_prompt_replies(times, readers);
    for (bad_host &host : bad) {
        close(host.fd);
        host.fd = -1;
    }
    expect_reader_0_recovers();
}

} // namespace
