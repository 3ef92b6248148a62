#include "events/event_hub.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <zelktcp/zelktcp_rdr_simul.h>

#include "base/reader_set.h"
#include "config/fault_settings.h"
#include "library/export_lock.h"
#include "library/library_feeds.h"

namespace {

// Events a stream may fall behind before it loses the oldest.
constexpr size_t ring_capacity = 1024;
// How often the watcher reads the readers' status.
constexpr auto watch_interval = std::chrono::milliseconds(15);
// Room for "255.255.255.255:65535".
constexpr size_t host_text_capacity = 24;

// Invariant: the events with sequences from `next - min(next, ring_capacity)` to `next - 1` are in the ring,
// each at index sequence % ring_capacity. Guarded by `lock`, as `open` and `hosts`.
struct event_ring {
    std::mutex lock;
    std::condition_variable changed;
    std::array<hub_event, ring_capacity> events{};
    uint64_t next = 0;
    bool open = false;
    // Each reader's host, from its last "New connection" line; length 0 when unknown.
    std::array<std::array<char, host_text_capacity>, ZELKTCP_MAX_READERS> hosts{};
    std::array<size_t, ZELKTCP_MAX_READERS> host_lengths{};
    // Each reader's last tag, from its tag events, and whether a removal came after it.
    std::array<std::array<char, event_text_capacity>, ZELKTCP_MAX_READERS> tags{};
    std::array<size_t, ZELKTCP_MAX_READERS> tag_lengths{};
    std::array<bool, ZELKTCP_MAX_READERS> tag_known{};
    std::array<bool, ZELKTCP_MAX_READERS> tag_removed{};
};

event_ring ring;
std::atomic<int> frame_streams{0};

// The watcher thread and what it asks it to end; `stop_watch` is guarded by `watch_lock`.
std::thread watcher;
std::mutex watch_lock;
std::condition_variable watch_wakeup;
bool stop_watch = false;

bool valid_reader(int reader) {
    return reader >= 0 && reader < ZELKTCP_MAX_READERS;
}

// Library threads call this with the library lock held: it copies into the ring and leaves.
// Under the ring's lock.
void keep_tag(event_kind kind, int reader, std::string_view text) {
    if (!valid_reader(reader)) return;
    if (kind == event_kind::tag_removed) {
        ring.tag_removed[reader] = ring.tag_known[reader];
        return;
    }
    ring.tag_lengths[reader] = std::min(text.size(), event_text_capacity);
    std::memcpy(ring.tags[reader].data(), text.data(), ring.tag_lengths[reader]);
    ring.tag_known[reader] = true;
    ring.tag_removed[reader] = false;
}

void publish(event_kind kind, int reader, const int (&values)[3], std::string_view text) {
    {
        const std::scoped_lock guard(ring.lock);
        if (kind == event_kind::tag || kind == event_kind::tag_removed) keep_tag(kind, reader, text);
        if (!ring.open) return;
        hub_event &event = ring.events[ring.next % ring_capacity];
        event.sequence = ring.next++;
        event.kind = kind;
        event.reader = reader;
        std::copy(std::begin(values), std::end(values), std::begin(event.values));
        event.length = std::min(text.size(), event_text_capacity);
        if (event.length > 0) std::memcpy(event.text, text.data(), event.length);
    }
    ring.changed.notify_all();
}

std::string_view without_line_end(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// "... (client A.B.C.D:P)": the address:port between "(client " and ")".
void note_host(int reader, std::string_view line) {
    const std::string_view opening = "(client ";
    const size_t start = line.find(opening);
    if (start == std::string_view::npos) return;
    std::string_view host = line.substr(start + opening.size());
    host = host.substr(0, host.find(')'));
    if (host.size() > host_text_capacity) return;
    const std::scoped_lock guard(ring.lock);
    std::memcpy(ring.hosts[reader].data(), host.data(), host.size());
    ring.host_lengths[reader] = host.size();
}

// "drop H>R" of the library's fault line as "drop to-host": the library's arrows (H>R for a frame to the
// host, R<H for one to the reader) stay in its own lines, and the API names directions as the console
// does. Library threads: the text is built in place.
void publish_fault_acted(int reader, std::string_view acted) {
    const size_t space = acted.rfind(' ');
    if (space == std::string_view::npos) {
        hub_publish(event_kind::fault_acted, reader, 0, 0, 0, acted);
        return;
    }
    const std::string_view arrow = acted.substr(space + 1);
    const char *direction = arrow == "H>R"   ? fault_direction_name(ZELKTCP_TO_HOST)
                            : arrow == "R<H" ? fault_direction_name(ZELKTCP_TO_READER)
                                             : nullptr;
    if (direction == nullptr) {
        hub_publish(event_kind::fault_acted, reader, 0, 0, 0, acted);
        return;
    }
    std::array<char, event_text_capacity> text{};
    const int length =
        std::snprintf(text.data(), text.size(), "%.*s %s", static_cast<int>(space), acted.data(), direction);
    hub_publish(
        event_kind::fault_acted, reader, 0, 0, 0,
        std::string_view(text.data(), std::min(static_cast<size_t>(std::max(length, 0)), text.size() - 1)));
}

// The link state and host presence of each watched reader, as last published; -1 before the first look.
struct watched_reader {
    int reader;
    int link_state;
    int host_present;
};

void watch(std::vector<watched_reader> readers) {
    std::unique_lock waiting(watch_lock);
    while (!stop_watch) {
        waiting.unlock();
        {
            const std::scoped_lock calls(export_lock());
            for (auto &watched : readers) {
                ZelkTcp_ReaderStatus status{};
                if (ZelkTcp_GetReaderStatus(static_cast<unsigned char>(watched.reader), &status) != 1)
                    continue;
                if (status.link_state == watched.link_state && status.host_present == watched.host_present)
                    continue;
                watched.link_state = status.link_state;
                watched.host_present = status.host_present;
                hub_publish(event_kind::link, watched.reader, status.link_state, status.host_present);
            }
        }
        waiting.lock();
        watch_wakeup.wait_for(waiting, watch_interval, [] { return stop_watch; });
    }
}

// The library's console lines. Library threads, any lock.
void hub_console_line(const char *text, size_t length) {
    const std::string_view line = without_line_end(std::string_view(text, length));
    const int reader = library_line_reader(line);
    if (reader < 0) return;
    const std::string_view what = line.substr(feed_line_head);
    if (what.starts_with("New connection")) note_host(reader, what);
    const std::string_view fault = "Fault ";
    if (what.starts_with(fault)) publish_fault_acted(reader, what.substr(fault.size()));
}

// A frame from the tap, published only while a stream asks for frames. Library thread, lock held.
void hub_frame(int reader, int direction, const unsigned char *frame, int length) {
    if (frame_streams.load(std::memory_order_relaxed) == 0 || length < 0) return;
    hub_publish(event_kind::frame, reader, direction, 0, 0,
                std::string_view(reinterpret_cast<const char *>(frame), static_cast<size_t>(length)));
}

const feed_follower hub_follower = {
    .console_line = hub_console_line,
    .frame = hub_frame,
    .block = nullptr,
    .connect = [](int reader) { hub_publish(event_kind::connect, reader); },
    .disconnect = [](int reader) { hub_publish(event_kind::disconnect, reader); },
    .led = [](int reader, int led_code, int time_ms,
              int second_code) { hub_publish(event_kind::led, reader, led_code, time_ms, second_code); },
    .buzzer = [](int reader, int duration_ms) { hub_publish(event_kind::buzzer, reader, duration_ms); },
};

} // namespace

void hub_open(const std::vector<int> &readers) {
    {
        const std::scoped_lock guard(ring.lock);
        ring.next = 0;
        ring.open = true;
        ring.host_lengths.fill(0);
    }
    std::vector<watched_reader> watched;
    watched.reserve(readers.size());
    for (int reader : readers)
        watched.push_back({reader, -1, -1});
    // The first look records every reader's state without publishing it: a stream's hello has it.
    {
        const std::scoped_lock calls(export_lock());
        feeds_follow(hub_follower);
        for (auto &entry : watched) {
            ZelkTcp_ReaderStatus status{};
            if (ZelkTcp_GetReaderStatus(static_cast<unsigned char>(entry.reader), &status) != 1) continue;
            entry.link_state = status.link_state;
            entry.host_present = status.host_present;
        }
    }
    {
        const std::scoped_lock guard(watch_lock);
        stop_watch = false;
    }
    watcher = std::thread(watch, std::move(watched));
}

void hub_close() {
    {
        const std::scoped_lock guard(ring.lock);
        ring.open = false;
    }
    ring.changed.notify_all();
    {
        const std::scoped_lock guard(watch_lock);
        stop_watch = true;
    }
    watch_wakeup.notify_all();
    if (watcher.joinable()) watcher.join();
    const std::scoped_lock calls(export_lock());
    feeds_leave(hub_follower);
}

void hub_publish(event_kind kind, int reader, int value0, int value1, int value2, std::string_view text) {
    const int values[3] = {value0, value1, value2};
    if (kind != event_kind::connect) {
        publish(kind, reader, values, text);
        return;
    }
    // A connect takes the host its "New connection" line named, which comes first.
    std::array<char, host_text_capacity> host{};
    size_t length = 0;
    if (valid_reader(reader)) {
        const std::scoped_lock guard(ring.lock);
        host = ring.hosts[reader];
        length = ring.host_lengths[reader];
        ring.host_lengths[reader] = 0;
    }
    publish(kind, reader, values, std::string_view(host.data(), length));
}

bool hub_last_tag(int reader, std::string &text, bool &removed) {
    if (!valid_reader(reader)) return false;
    const std::scoped_lock guard(ring.lock);
    if (!ring.tag_known[reader]) return false;
    text.assign(ring.tags[reader].data(), ring.tag_lengths[reader]);
    removed = ring.tag_removed[reader];
    return true;
}

uint64_t hub_next_sequence() {
    const std::scoped_lock guard(ring.lock);
    return ring.next;
}

void hub_want_frames(bool on) {
    frame_streams.fetch_add(on ? 1 : -1);
}

bool hub_read(uint64_t &next, std::vector<hub_event> &events, size_t most, uint64_t &dropped,
              std::chrono::milliseconds limit) {
    std::unique_lock guard(ring.lock);
    ring.changed.wait_for(guard, limit, [&] { return !ring.open || ring.next > next; });
    if (!ring.open) return false;
    const uint64_t oldest = ring.next > ring_capacity ? ring.next - ring_capacity : 0;
    if (next < oldest) {
        dropped += oldest - next;
        next = oldest;
    }
    for (size_t taken = 0; next < ring.next && taken < most; ++taken)
        events.push_back(ring.events[next++ % ring_capacity]);
    return true;
}
