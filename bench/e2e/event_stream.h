// A client of zelktcp-sim's event stream held as the dashboard page holds it (GET /api/events?frames=1),
// read on a thread of its own, noting when each led event arrived.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Client;
}

// One led event as the stream's reader received it: `at` is when the bytes that completed it were read.
struct led_arrival {
    int reader;
    int time_ms;
    std::chrono::steady_clock::time_point at;
};

// What a stream has read so far.
struct stream_reading {
    std::chrono::steady_clock::time_point opened; // when the request went out
    std::chrono::steady_clock::time_point closed; // when the stream was ended
    bool hello = false;
    long events = 0; // every event, of any kind, the hello included
    long frames = 0;
    long dropped = 0; // events the server said this stream lost
    std::vector<led_arrival> leds;
};

// One open stream. Invariant: `reader` runs from stream_open until stream_close; `reading` is guarded by
// `lock`, `pending` belongs to the reader thread.
struct event_stream {
    std::unique_ptr<httplib::Client> client;
    std::thread reader;
    std::mutex lock;
    std::condition_variable changed;
    stream_reading reading;
    std::atomic<bool> closing{false};
    std::string pending; // bytes read past the last whole event

    event_stream();
    ~event_stream(); // where httplib::Client is complete
    event_stream(const event_stream &) = delete;
    event_stream &operator=(const event_stream &) = delete;
};

// Opens the stream on 127.0.0.1:`port` and waits for its hello. False, with `error` set, when it does not
// come; the stream is closed then.
bool stream_open(event_stream &stream, uint16_t port, std::string &error);

// Ends the stream and returns what it read.
stream_reading stream_close(event_stream &stream);
