// What happens at the readers, as events for the HTTP API's event streams: the library's feeds
// (library/library_feeds.h), the commands and a watcher of the readers' link states publish into one fixed
// ring, and each stream reads the ring at its own pace. Publishing never waits on a stream: a stream that
// falls a whole ring behind loses its oldest events and is told how many.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class event_kind : uint8_t {
    connect = 0,     // text: the host's address:port, "" when unknown
    disconnect = 1,  //
    led = 2,         // values: code, time_ms, second_code
    buzzer = 3,      // values[0]: duration_ms
    tag = 4,         // text: the tag presented
    tag_removed = 5, //
    link = 6,        // values: link state, host present (0 or 1)
    faults = 7,      // values[0]: the faults the reader holds
    fault_acted = 8, // text: what the library did, its direction in words ("drop to-host")
    busy = 9,        // values[0]: 1 busy, 0 served
    state = 10,      // values[0]: 1 running, 0 stopped (no reader)
    frame = 11,      // values[0]: ZELKTCP_TO_HOST or ZELKTCP_TO_READER; text: the frame's bytes
};

// Room for a frame (its length byte counts the whole frame) or a text; a longer text is cut.
constexpr size_t event_text_capacity = 256;

// One event. Invariant: `length` <= event_text_capacity bytes of `text` are valid.
struct hub_event {
    uint64_t sequence;
    event_kind kind;
    int reader;
    int values[3];
    size_t length;
    char text[event_text_capacity];

    [[nodiscard]] std::string_view text_view() const { return {text, length}; }
};

// Opens the hub, follows the library's feeds and starts the watcher thread, which reads the status of
// `readers` (the enabled readers) every few milliseconds, under export_lock (library/export_lock.h), and
// publishes link events on a change of link state or host presence. Events published before are lost. The
// feeds give the reader callbacks' events, the frames while a stream asks for them, a host's address from
// "RDRnn:New connection ... (client A.B.C.D:P)" for the next connect event, and a fault event from
// "RDRnn:Fault ACTION ARROW", its arrow in the console's words.
void hub_open(const std::vector<int> &readers);

// Wakes every stream with the news that the hub has closed, ends the watcher thread and leaves the feeds.
// Takes export_lock.
void hub_close();

// Publishes an event; the sequence is the hub's. Never waits longer than another publisher or reader
// holds the ring's lock to copy an event, and never uses the heap, so the library's callbacks may call it.
void hub_publish(event_kind kind, int reader, int value0 = 0, int value1 = 0, int value2 = 0,
                 std::string_view text = {});

// The last tag presented to `reader` and whether it was removed since; false before any tag. The hub keeps
// them whether or not it is open, so that a client that comes later is told them.
bool hub_last_tag(int reader, std::string &text, bool &removed);

// The sequence the next event will get: a stream that starts reading there sees every event from now on.
uint64_t hub_next_sequence();

// Counts a stream that wants frame events (`on`) or no longer does.
void hub_want_frames(bool on);

// Waits at most `limit` for events from `next` on and appends them to `events` (at most `most`),
// advancing `next`. Events already overwritten are skipped and counted in `dropped`. False once the hub
// has closed.
bool hub_read(uint64_t &next, std::vector<hub_event> &events, size_t most, uint64_t &dropped,
              std::chrono::milliseconds limit);
