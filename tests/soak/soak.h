// The soak test's shared parts: what tells the readers apart, the tag bytes, the ledger of every reader's
// tag events, violations and counters.
//
// Which lost tag events count: a host may lose events while it is absent, busy or being cut off, but only
// those; an event is presented "strictly" when its host is in a quiet, established session (it sends only
// keep-alives), every earlier event of that reader not yet received is strict as well, and at most
// `strict_window` events are on their way, so that the reader's outbound queue has room for them and an
// echo. A strict event must arrive, once, in order, unaltered; any event may be lost otherwise, but never
// duplicated, reordered or altered.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <zelktcp/host.h>

#include "platform/timing.h"

namespace soak {

constexpr int reader_count = 64;

// Waits short enough for a few minutes of run: an idle connection is closed after 6 s, a silent host is
// absent after 2.5 s, and a pass over the 64 readers takes 65 ms plus the work.
constexpr timing_settings soak_timing = {6000, 2500, 500, 1};

// Events on their way to a quiet host at most, leaving room in the outbound queue (capacity 4) for an echo.
constexpr size_t strict_window = 3;

constexpr size_t max_tag_length = zelktcp_host::max_tag_bytes;
constexpr size_t min_tag_length = 7; // reader index, 4-byte number, 2-byte hash

// What tells a reader apart: its ID in HELO and in the reply to 03, and its tag configuration.
struct reader_profile {
    zelktcp_host::reader_id id;
    bool removals; // register 0x60 = 00 80: presence events as B1 00, removals reported
    bool checksum; // register 0x6A = 2: a checksum byte in front of the tag bytes
};

reader_profile profile_of(int reader);

using tag_buffer = std::array<uint8_t, max_tag_length>;

// Bytes of tag event `number` of `reader`: the reader index, the number (big-endian), filler, and a 2-byte
// hash of what comes before; 7 to 32 bytes, 31 at most with the checksum. Returns the length.
size_t tag_bytes(int reader, uint32_t number, tag_buffer &out);

// The text presented for event `number`: hex pairs in a spelling that varies with the number.
std::string tag_text(int reader, uint32_t number);

// When the run started: violations tell the time since, to find them in a copy of the console.
extern std::chrono::steady_clock::time_point run_start;

// Records a violation; the first few are kept word for word for the summary.
void violation(int reader, const std::string &what);
size_t violation_count();
std::vector<std::string> violation_samples();

// ---- Ledger of tag events ------------------------------------------------------------------------------

enum class host_phase : uint8_t {
    busy = 0,    // the host may send anything: events presented now are not strict
    quiet = 1,   // established session, only keep-alives: events may be strict
    leaving = 2, // no new strict events; the host waits for those on their way
};

enum class event_kind : uint8_t { presence, removal };

struct presented_event {
    event_kind kind;
    uint32_t number;
    bool strict;
};

// Invariant: `unresolved` holds, in the order presented, every event after the last presence received;
// `removals_received` removals of it have arrived (removals carry no number, so they are matched when the
// next presence arrives).
struct reader_ledger {
    std::mutex mutex;
    std::deque<presented_event> unresolved;
    uint32_t next_number = 1;
    uint32_t last_presence = 0;
    uint32_t removals_received = 0;
    host_phase phase = host_phase::busy;
};

enum class present_outcome { refused, presented, strict };

// Application thread: presents the next tag (or removes it) through the exports, under the ledger's lock
// so that its host cannot see the event before it is recorded.
present_outcome present_tag(int reader);
present_outcome remove_tag(int reader);

// Host threads: an event arrived.
void presence_received(int reader, uint32_t number);
void removal_received(int reader);

// Strict events of `reader` that have not arrived yet.
size_t strict_outstanding(int reader);
// Reports the strict events still on their way as lost, once, and stops waiting for them.
void give_up_strict(int reader, const char *when);
void set_phase(int reader, host_phase phase);

// ---- Counters ------------------------------------------------------------------------------------------

enum counter_id : size_t {
    c_connects,
    c_connect_refused,
    c_helo,
    c_plain,
    c_operator,
    c_admin,
    c_reauth,
    c_reauth_queue_full,
    c_commands,
    c_replies,
    c_replies_missing,
    c_privilege_probes,
    c_keep_alives,
    c_echoes,
    c_quiet,
    c_quiet_skipped,
    c_silences,
    c_idle_closes,
    c_cut_sends,
    c_resets,
    c_rst,
    c_rst_mid_frame,
    c_closes,
    c_garbage,
    c_wrong_kind,
    c_wrong_keys,
    c_replays,
    c_bit_flips,
    c_refusals_closed,
    c_tags_presented,
    c_removals_presented,
    c_tags_strict,
    c_tags_refused,
    c_events_received,
    c_strict_received,
    c_stops,
    c_ports_moved,
    counter_total,
};

extern const char *const counter_names[counter_total];
extern std::atomic<uint64_t> counters[counter_total];

inline void count(counter_id id, uint64_t amount = 1) {
    counters[id].fetch_add(amount, std::memory_order_relaxed);
}

// ---- Shared run state ------------------------------------------------------------------------------------

// Counts the readers' stops: a connection that ends while it changed is excused.
extern std::atomic<uint32_t> stop_epoch;
// Set when the hosts are to finish.
extern std::atomic<bool> hosts_stop;
// Clear while the readers are stopped: the hosts then wait, so that none of them reaches a program that took
// a reader's port meanwhile.
extern std::atomic<bool> readers_running;
// The port of each reader; a reader whose port was taken while it was stopped moves to another.
extern std::atomic<uint16_t> reader_ports[reader_count];

// Callbacks seen per reader.
extern std::atomic<uint32_t> connect_calls[reader_count];
extern std::atomic<uint32_t> disconnect_calls[reader_count];
extern std::atomic<uint32_t> host_lost_calls[reader_count];

// The keys of the run, set before the hosts start.
extern zelktcp_host::aes_key operator_key;
extern zelktcp_host::aes_key admin_key;

// One host: connects to `reader` again and again until hosts_stop.
void host_thread(int reader, uint64_t seed);

} // namespace soak
