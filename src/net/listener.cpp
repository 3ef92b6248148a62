#include "net/listener.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/supervision.h"
#include "core/block_queue.h"
#include "core/context_switch.h"
#include "core/reader_table.h"
#include "link/frame_codec.h"
#include "link/session.h"
#include "platform/counter.h"
#include "platform/timing.h"
#include "trace/console.h"
#include "trace/console_output.h"

wake_pipe listener_wake = {no_socket, no_socket};

namespace {

constexpr size_t receive_capacity = receive_limit;

// Receives handled between two visits of the scheduler: a host that floods its reader is read no faster
// than the reader works (TCP then pushes back on it) and takes the lock no more often, while a host that
// sends a few frames at once is not held up.
constexpr unsigned receives_per_visit = 4;

// The peer of one accepted connection, named in its first and last lines.
struct client_peer {
    platform_socket socket;
    uint8_t address[4];
    uint16_t port;
};

enum class receive_outcome { data, closed, idle, failed };

void peer_line(const char *what, uint8_t reader, const client_peer &peer) {
    console_line("RDR%02d:%s %d (client %d.%d.%d.%d:%d)\n", reader, what, peer.socket, peer.address[0],
                 peer.address[1], peer.address[2], peer.address[3], peer.port);
}

// Publishes the connection before on_connect, so that the status and tag exports see the host from then
// on; the session stays inactive, so nothing is sent on the socket before link_on_connect. A stop either
// came first (nothing published) or sees the socket. The on_connect to call, read under the lock.
bool publish_connection(reader_slot &slot, const client_peer &peer, ZelkTcp_ConnectCallback &on_connect) {
    reader_scope scope(slot.index);
    on_connect = callbacks.on_connect;
    ++working_set.counters.connections;
    session_reset(slot.session);
    if (readers_started.load() == 0) return false;
    slot.host_socket.store(peer.socket);
    std::memcpy(slot.client_address, peer.address, sizeof slot.client_address);
    slot.client_port = peer.port;
    slot.hold_reported = false;
    slot.unsent_count = 0;
    return true;
}

// Opens the session and queues the HELO in one locked step; false when a stop has taken the socket.
bool announce_connection(reader_slot &slot) {
    reader_scope scope(slot.index);
    slot.session.active.store(1);
    if (readers_started.load() == 0 || slot.host_socket.load() == no_socket) return false;
    link_on_connect(slot.session);
    return true;
}

// Calls a connection callback; the exports that are safe without the lock know it from the flag.
void call_connection_callback(void (*callback)(int), uint8_t reader) {
    if (callback == nullptr) return;
    in_connection_callback = true;
    callback(reader);
    in_connection_callback = false;
}

// Waits for and receives the next bytes of the connection. A socket taken by the readers' stop counts as
// a failed wait, whatever the shutdown made poll report.
receive_outcome receive_next(reader_slot &slot, uint8_t *buffer, long &count) {
    count = 0;
    const platform_socket socket = slot.host_socket.load();
    if (socket == no_socket) return receive_outcome::failed;
    const wait_result waited =
        socket_wait_readable(socket, static_cast<int>(timing.receive_wait_ms), no_socket);
    if (waited == wait_result::failed || slot.host_socket.load() == no_socket) return receive_outcome::failed;
    if (waited == wait_result::timed_out) return receive_outcome::idle;
    count = socket_receive(socket, buffer, receive_capacity);
    if (count < 0 || slot.host_socket.load() == no_socket) return receive_outcome::failed;
    return count == 0 ? receive_outcome::closed : receive_outcome::data;
}

// Counts one handled receive; once the reader has had its share since the scheduler's last visit, waits
// for the next visit (a stop counts as one).
void pace_receives(reader_slot &slot, uint32_t &visit_seen, unsigned &receives) {
    const uint32_t visit = slot.visits.load();
    if (visit != visit_seen) {
        visit_seen = visit;
        receives = 0;
    }
    if (++receives < receives_per_visit) return;
    slot.visits.wait(visit_seen);
    visit_seen = slot.visits.load();
    receives = 0;
}

void count_idle_timeout(reader_slot &slot) {
    reader_scope scope(slot.index);
    ++working_set.counters.idle_timeouts;
}

// Bytes that a delay fault holds back are handed on when their time has come, before the next receive:
// the wait is outside the lock, and only this reader's connection waits.
void release_held(reader_slot &slot, int64_t held_until) {
    constexpr auto wait_step = std::chrono::milliseconds(5);
    while (held_until != 0) {
        while (counter_read() < held_until) {
            if (readers_started.load() == 0 || slot.session.active.load() == 0) return;
            std::this_thread::sleep_for(wait_step);
        }
        reader_scope scope(slot.index);
        link_release_held(slot.session);
        held_until = link_held_until(slot.session);
    }
}

void receive_loop(reader_slot &slot) {
    uint8_t buffer[receive_capacity];
    uint32_t visit_seen = slot.visits.load();
    unsigned receives = 0;
    for (;;) {
        console_line("RDR%02d:Waiting...\n", slot.index);
        long count = 0;
        const receive_outcome outcome = receive_next(slot, buffer, count);
        if (outcome == receive_outcome::failed) {
            console_line("RDR%02d:Wait failed\n", slot.index);
            return;
        }
        if (slot.session.active.load() == 0) {
            console_line("RDR%02d:Not active\n", slot.index);
            return;
        }
        if (outcome == receive_outcome::closed || outcome == receive_outcome::idle) {
            console_line("RDR%02d:Nothing received\n", slot.index);
            if (outcome == receive_outcome::idle) count_idle_timeout(slot);
            return;
        }
        // The lines of the receive and of its step go out together, before the thread can wait again.
        console_gather_begin();
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "RDR%02d:R<H ", slot.index);
        console_hex_line(prefix, buffer, static_cast<uint32_t>(count));
        int64_t held_until = 0;
        {
            reader_scope scope(slot.index);
            working_set.counters.bytes_from_host += static_cast<unsigned long long>(count);
            link_receive(buffer, slot.session, static_cast<uint16_t>(count));
            held_until = link_held_until(slot.session);
        }
        console_gather_end();
        release_held(slot, held_until);
        pace_receives(slot, visit_seen, receives);
    }
}

// Closes the link under the lock. Blocks the host sent that were not handled yet stay queued and run
// after it (await_gone_host_blocks). The on_disconnect to call, read under the lock.
ZelkTcp_DisconnectCallback end_connection(reader_slot &slot) {
    reader_scope scope(slot.index);
    if (trace_on(trace_link)) trace_text("IP:Closed\n");
    session_end(slot.session);
    supervision_host_gone();
    return callbacks.on_disconnect;
}

// The blocks a host sent before its connection ended still run, one per visit of the scheduler, with no
// host to answer (the host is absent, so no reply is queued). The next connection is accepted only once
// they have run, so that none of them, a reset above all, acts in the next host's session. Bounded: each
// visit takes one block, the queue holds at most inbound_capacity, and a stop ends the wait at once.
void await_gone_host_blocks(reader_slot &slot) {
    for (;;) {
        uint32_t visit = 0;
        {
            reader_scope scope(slot.index);
            if (readers_started.load() == 0 || queue_is_empty(working_set.inbound_queue)) return;
            visit = slot.visits.load();
        }
        slot.visits.wait(visit);
    }
}

// Hands the host socket back after on_disconnect, under the lock and before the fd is closed, so no
// thread uses a closed or reused socket.
void withdraw_connection(reader_slot &slot) {
    std::lock_guard<fair_lock> guard(library_lock);
    slot.host_socket.store(no_socket);
}

// Serves one accepted connection; false when the readers were stopped by its end.
bool host_session(reader_slot &slot, const client_peer &peer) {
    if (readers_started.load() == 0) return false;
    peer_line("New connection", slot.index, peer);
    console_line("RDR%02d:Connected\n", slot.index);
    ZelkTcp_ConnectCallback on_connect = nullptr;
    const bool published = publish_connection(slot, peer, on_connect);
    call_connection_callback(on_connect, slot.index);
    if (published && announce_connection(slot)) {
        receive_loop(slot);
    } else {
        console_line("RDR%02d:Wait failed\n", slot.index);
    }
    const bool was_active = slot.session.active.load() != 0;
    const ZelkTcp_DisconnectCallback on_disconnect = end_connection(slot);
    if (was_active) {
        console_line("RDR%02d:The client has closed the link, or a timeout has occured\n", slot.index);
    } else {
        console_line("RDR%02d:Closing connection\n", slot.index);
    }
    call_connection_callback(on_disconnect, slot.index);
    withdraw_connection(slot);
    peer_line("End of connection", slot.index, peer);
    return readers_started.load() != 0;
}

// A busy reader accepts a connection and closes it at once, as a reader that serves someone else does.
void refuse_busy(reader_slot &slot, const client_peer &peer) {
    peer_line("Busy, closing connection", slot.index, peer);
    {
        reader_scope scope(slot.index);
        ++working_set.counters.connections_refused;
    }
    socket_close(peer.socket);
}

// Waits for and serves connections one after the other; returns when the readers are stopped or the
// listening socket fails.
void accept_loop(reader_slot &slot) {
    for (;;) {
        const wait_result waited = socket_wait_readable(slot.listen_socket, -1, listener_wake.read_end);
        if (waited != wait_result::readable) return;
        client_peer peer{};
        peer.socket = socket_accept(slot.listen_socket, peer.address, peer.port);
        if (peer.socket == no_socket) return;
        if (slot.busy.load()) {
            refuse_busy(slot, peer);
            continue;
        }
        const bool still_started = host_session(slot, peer);
        socket_close(peer.socket);
        if (!still_started) return;
        await_gone_host_blocks(slot);
    }
}

} // namespace

bool listen_socket_open(uint16_t &port, bool any_port_will_do, platform_socket &listen_socket) {
    listen_socket = socket_listen(port);
    if (listen_socket == no_socket && port != 0 && any_port_will_do) listen_socket = socket_listen(0);
    if (listen_socket == no_socket) return false;
    port = socket_local_port(listen_socket);
    return port != 0;
}

void listener_thread(void *raw_slot) {
    auto &slot = *static_cast<reader_slot *>(raw_slot);
    console_reader_swap(slot.index);
    accept_loop(slot);
    socket_close(slot.listen_socket);
    slot.listen_socket = no_socket;
}
