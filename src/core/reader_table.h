// The table of reader slots, the callbacks and the started flag.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/callbacks.h"
#include "core/faults.h"
#include "core/link_session.h"
#include "core/reader_context.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "zelktcp/zelktcp_rdr_simul.h"

constexpr uint8_t reader_count = ZELKTCP_MAX_READERS;

// Invariants: at most one enabled slot has a given port; `index` equals the slot's position once the
// readers have been started; `host_socket` is set while its listener serves a connection, from before
// on_connect until after on_disconnect (changed under the lock, read without it by the tag exports, hence
// atomic), and never names a closed descriptor.
struct reader_slot {
    uint8_t index = 0;
    uint16_t port = 0; // 0: disabled, or enabled on a free port not yet chosen
    bool port_from_system =
        false; // enabled on a free port: chosen by the system at the first start, then kept
    platform_socket listen_socket = no_socket;
    platform_thread listener{};
    std::atomic<platform_socket> host_socket{no_socket};
    uint8_t client_address[4] = {}; // peer of the connection being served, network order (under the lock)
    uint16_t client_port = 0;
    std::atomic<uint32_t> visits{0}; // counts the scheduler's visits (and stops), which listeners wait for
    bool hold_reported = false; // "Nothing to send" was written for the block now held at the queue's head
    // The head block's frame (twice when a fault duplicates it) as far as the host's socket has not taken it
    // yet; the block leaves the queue when the last byte has gone. Only the scheduler uses it, under the
    // lock.
    uint8_t unsent[2 * frame_length_limit] = {};
    uint16_t unsent_from = 0;      // first byte of `unsent` still to send
    uint16_t unsent_count = 0;     // bytes still to send; 0: nothing waits
    uint8_t unsent_frames = 0;     // frames the bytes hold: 1, or 2 for a duplicated frame
    bool unsent_sliced = false;    // sent one byte at a time, unsent_gap apart
    int64_t unsent_gap = 0;        // between the pieces of a sliced frame, in ticks
    int64_t unsent_not_before = 0; // counter reading before which nothing is sent (a delayed frame), in ticks
    int64_t unsent_since = 0;      // counter reading since which the socket has taken nothing, in ticks
    fault_table faults{};          // under the lock
    std::atomic<bool> busy{false}; // connections are accepted and closed at once
    link_session session;
    reader_context saved_context;
};

extern reader_slot reader_table[reader_count];

// Whether the slot's reader takes part in a start: a port of its own, or one the system is to choose.
inline bool slot_enabled(const reader_slot &slot) {
    return slot.port != 0 || slot.port_from_system;
}

// Nonzero from a successful start until stop; read without the lock by the library threads.
extern std::atomic<uint32_t> readers_started;

// Returns every slot to disabled with no connection, a zeroed session and a zeroed saved context.
void reader_table_clear();
