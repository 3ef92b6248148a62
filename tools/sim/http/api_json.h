// The JSON documents of the HTTP API (docs/SIMULATOR.md): a reader's object, its counters, the card
// formats, and the events of the event stream in the text/event-stream form.
#pragma once
#include <string>

#include <zelktcp/zelktcp_rdr_simul.h>

#include "events/event_hub.h"
#include "library/reader_events.h"
#include "output/display_lines.h"

// What the API shows of one enabled reader.
struct reader_view {
    int index;
    ZelkTcp_ReaderStatus status;
    bool running;
    bool led_known;
    led_now led;
    int buzzer_ms; // -1 before any buzzer
    bool tag_known;
    std::string last_tag;
    bool tag_removed;
    reader_controls controls;
};

// Takes the view of `reader` from the library and the commands' state; call with export_lock held. False
// when the reader is not enabled.
bool reader_view_take(int reader, reader_view &view);

// {"index": 3, "port": 4003, "running": true, "connected": ..., "busy": false, "faults": 0}
std::string reader_json(const reader_view &view);

// Every enabled reader's object, in index order, as a JSON array; call with export_lock held.
std::string readers_json();

// {"frames_from_host": 3, ...}, the names of ZelkTcp_ReaderCounters.
std::string counters_json(const ZelkTcp_ReaderCounters &counters);

// [{"name": "w26", "facility_bits": 8, "number_bits": 16}, ...]
std::string formats_json();

// {"error": "..."}
std::string error_json(const std::string &message);

// One event as the stream sends it: "event: NAME\ndata: JSON\n\n".
std::string event_stream_text(const hub_event &event);

// The first event of a stream, with every enabled reader's object; call with export_lock held.
std::string hello_stream_text(bool running);

// The event that tells a stream it fell behind: "event: dropped" with {"dropped": N}.
std::string dropped_stream_text(unsigned long long dropped);
