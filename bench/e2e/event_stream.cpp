/*
 * Holds a server-sent event stream open on a background thread and tallies what arrives. The HTTP
 * client hands raw chunks to take_bytes, which joins them in `pending`, cuts out whole events and
 * has note_event count them under `lock`. Opening blocks until the hello is counted, the request
 * ends or the wait runs out. Closing stops the client and joins the thread before the tally is
 * copied out.
 */
#include "event_stream.h"

#include <cstdio>
#include <string_view>

#include <httplib.h>

namespace {

constexpr const char *stream_path = "/api/events?frames=1";
constexpr auto hello_wait = std::chrono::seconds(10);
// Longer than the server's 5-second comment on an idle stream.
constexpr time_t read_timeout_seconds = 30;

// The number after `"name": ` in a JSON object's text, or -1.
int json_number(std::string_view data, std::string_view name) {
    const std::string key = "\"" + std::string(name) + "\": ";
    const size_t at = data.find(key);
    if (at == std::string_view::npos) return -1;
    // The 12-character copy gives sscanf a terminated string and has room for any 32-bit int with
    // its sign; from `1500}` it stops at the brace and yields 1500.
    int value = -1;
    return std::sscanf(std::string(data.substr(at + key.size(), 12)).c_str(), "%d", &value) == 1 ? value : -1;
}

// One event's lines ("event: NAME", "data: JSON"); a comment line holds neither and counts for nothing.
void note_event(stream_reading &reading, std::string_view text, std::chrono::steady_clock::time_point at) {
    std::string_view name;
    std::string_view data;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (line.starts_with("event: ")) name = line.substr(7);
        if (line.starts_with("data: ")) data = line.substr(6);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    if (name.empty()) return;
    ++reading.events;
    if (name == "hello") reading.hello = true;
    if (name == "frame") ++reading.frames;
    if (name == "dropped") reading.dropped += json_number(data, "dropped");
    if (name == "led")
        reading.leds.push_back({json_number(data, "reader"), json_number(data, "time_ms"), at});
}

// Takes the bytes the client read, all at time `at`: each event ends with an empty line.
bool take_bytes(event_stream &stream, const char *data, size_t length) {
    // Taken before the lock, so waiting for it does not make arrivals look later.
    const auto at = std::chrono::steady_clock::now();
    stream.pending.append(data, length);
    size_t end = 0;
    {
        const std::scoped_lock guard(stream.lock);
        size_t start = 0;
        // A chunk may end mid-event: with `event: hello\n\neve`, the break is at 12, start becomes
        // 14 and `eve` stays for the next call.
        while ((end = stream.pending.find("\n\n", start)) != std::string::npos) {
            note_event(stream.reading, std::string_view(stream.pending).substr(start, end - start), at);
            start = end + 2;
        }
        stream.pending.erase(0, start);
    }
    stream.changed.notify_all();
    // Returning false makes httplib abandon the request, which ends the reader thread.
    return !stream.closing.load();
}

} // namespace

event_stream::event_stream() = default;
event_stream::~event_stream() = default;

bool stream_open(event_stream &stream, uint16_t port, std::string &error) {
    stream.client = std::make_unique<httplib::Client>("127.0.0.1", port);
    stream.client->set_read_timeout(read_timeout_seconds, 0);
    stream.reading.opened = std::chrono::steady_clock::now();
    stream.reader = std::thread([&stream] {
        stream.client->Get(stream_path, [&stream](const char *data, size_t length) {
            return take_bytes(stream, data, length);
        });
        // Setting the flag under the lock keeps the wakeup from falling between the opener's check
        // and its sleep.
        const std::scoped_lock guard(stream.lock);
        stream.closing = true;
        stream.changed.notify_all();
    });
    std::unique_lock guard(stream.lock);
    if (stream.changed.wait_for(guard, hello_wait, [&] { return stream.reading.hello || stream.closing; }) &&
        stream.reading.hello)
        return true;
    // stream_close joins the reader, which needs this lock to finish, and then takes it itself;
    // holding it here would deadlock.
    guard.unlock();
    error = "no hello on the event stream of port " + std::to_string(port);
    stream_close(stream);
    return false;
}

stream_reading stream_close(event_stream &stream) {
    stream.closing = true;
    stream.client->stop();
    if (stream.reader.joinable()) stream.reader.join();
    const std::scoped_lock guard(stream.lock);
    stream.reading.closed = std::chrono::steady_clock::now();
    return stream.reading;
}
