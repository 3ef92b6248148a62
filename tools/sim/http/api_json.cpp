#include "http/api_json.h"

#include <bit>
#include <cstdio>

#include "commands/command_actions.h"
#include "config/fault_settings.h"
#include "http/json_text.h"
#include "output/counter_lines.h"

namespace {

const char *boolean(bool value) {
    return value ? "true" : "false";
}

std::string host_text(const ZelkTcp_ReaderStatus &status) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", status.client_address[0], status.client_address[1],
                  status.client_address[2], status.client_address[3], status.client_port);
    return text;
}

std::string led_fields(const led_display &led) {
    return "\"code\": " + std::to_string(led.code) + ", \"time_ms\": " + std::to_string(led.time_ms) +
           ", \"second_code\": " + std::to_string(led.second_code);
}

const char *event_name(event_kind kind) {
    switch (kind) {
    case event_kind::connect: return "connect";
    case event_kind::disconnect: return "disconnect";
    case event_kind::led: return "led";
    case event_kind::buzzer: return "buzzer";
    case event_kind::tag:
    case event_kind::tag_removed: return "tag";
    case event_kind::link: return "link";
    case event_kind::faults:
    case event_kind::fault_acted: return "fault";
    case event_kind::busy: return "busy";
    case event_kind::state: return "state";
    case event_kind::frame: return "frame";
    }
    return "unknown";
}

std::string hex_of(std::string_view bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        hex += digits[value >> 4];
        hex += digits[value & 0x0F];
    }
    return hex;
}

// The fields after "reader" of an event's data.
std::string event_fields(const hub_event &event) {
    const int *values = event.values;
    switch (event.kind) {
    case event_kind::connect:
        return event.length == 0 ? ", \"host\": null" : ", \"host\": " + json_quote(event.text_view());
    case event_kind::disconnect: return "";
    case event_kind::led: return ", " + led_fields({values[0], values[1], values[2]});
    case event_kind::buzzer: return ", \"duration_ms\": " + std::to_string(values[0]);
    case event_kind::tag: return ", \"text\": " + json_quote(event.text_view());
    case event_kind::tag_removed: return ", \"removed\": true";
    case event_kind::link:
        return ", \"link\": " + json_quote(link_state_name(values[0])) +
               ", \"host_present\": " + boolean(values[1] != 0);
    case event_kind::faults: return ", \"faults\": " + std::to_string(values[0]);
    case event_kind::fault_acted: return ", \"acted\": " + json_quote(event.text_view());
    case event_kind::busy: return std::string(", \"busy\": ") + boolean(values[0] != 0);
    case event_kind::state: return "";
    case event_kind::frame:
        return std::string(", \"direction\": ") + json_quote(fault_direction_name(values[0])) +
               ", \"hex\": \"" + hex_of(event.text_view()) + "\"";
    }
    return "";
}

std::string stream_text(const char *name, const std::string &data) {
    return std::string("event: ") + name + "\ndata: " + data + "\n\n";
}

} // namespace

bool reader_view_take(int reader, reader_view &view) {
    if (reader < 0 || reader >= ZELKTCP_MAX_READERS) return false;
    view = reader_view{};
    view.index = reader;
    if (ZelkTcp_GetReaderStatus(static_cast<unsigned char>(reader), &view.status) != 1 ||
        view.status.port == 0)
        return false;
    view.running = actions_started();
    view.led_known = reader_events_led(reader, view.led);
    view.buzzer_ms = reader_events_last(reader).buzzer_ms;
    view.tag_known = hub_last_tag(reader, view.last_tag, view.tag_removed);
    view.controls = actions_controls(reader);
    return true;
}

std::string reader_json(const reader_view &view) {
    const ZelkTcp_ReaderStatus &status = view.status;
    const bool connected = status.connected != 0;
    std::string json = "{\"index\": " + std::to_string(view.index) +
                       ", \"port\": " + std::to_string(status.port) +
                       ", \"running\": " + boolean(view.running) + ", \"connected\": " + boolean(connected) +
                       ", \"host\": " + (connected ? json_quote(host_text(status)) : "null") +
                       ", \"link\": " + json_quote(link_state_name(status.link_state)) +
                       ", \"host_present\": " + boolean(status.host_present != 0) + ", \"led\": ";
    json += view.led_known
                ? "{" + led_fields(view.led.display) + ", \"left_ms\": " + std::to_string(view.led.left_ms) +
                      ", \"next_code\": " +
                      (view.led.next_code < 0 ? std::string("null") : std::to_string(view.led.next_code)) +
                      "}"
                : "null";
    json += ", \"buzzer_ms\": " + (view.buzzer_ms < 0 ? std::string("null") : std::to_string(view.buzzer_ms));
    json += ", \"last_tag\": " + (view.tag_known ? json_quote(view.last_tag) : std::string("null")) +
            ", \"tag_removed\": " + boolean(view.tag_known && view.tag_removed);
    json += std::string(", \"busy\": ") + boolean(view.controls.busy) +
            ", \"faults\": " + std::to_string(view.controls.faults) + "}";
    return json;
}

std::string readers_json() {
    std::string json = "[";
    for (int reader = 0; reader < ZELKTCP_MAX_READERS; ++reader) {
        reader_view view{};
        if (!reader_view_take(reader, view)) continue;
        if (json.size() > 1) json += ", ";
        json += reader_json(view);
    }
    return json + "]";
}

std::string counters_json(const ZelkTcp_ReaderCounters &counters) {
    std::string json = "{";
    for (const auto &counter : counter_names()) {
        if (json.size() > 1) json += ", ";
        json += std::string("\"") + counter.field_name + "\": " + std::to_string(counters.*counter.field);
    }
    return json + "}";
}

std::string formats_json() {
    std::string json = "[";
    for (const auto &format : card_formats()) {
        if (json.size() > 1) json += ", ";
        json += "{\"name\": " + json_quote(format.format) +
                ", \"facility_bits\": " + std::to_string(std::bit_width(format.highest_facility)) +
                ", \"number_bits\": " + std::to_string(std::bit_width(format.highest_number)) + "}";
    }
    return json + "]";
}

std::string error_json(const std::string &message) {
    return "{\"error\": " + json_quote(message) + "}";
}

std::string event_stream_text(const hub_event &event) {
    if (event.kind == event_kind::state)
        return stream_text("state", std::string("{\"running\": ") + boolean(event.values[0] != 0) + "}");
    return stream_text(event_name(event.kind),
                       "{\"reader\": " + std::to_string(event.reader) + event_fields(event) + "}");
}

std::string hello_stream_text(bool running) {
    return stream_text("hello",
                       "{\"readers\": " + readers_json() + ", \"running\": " + boolean(running) + "}");
}

std::string dropped_stream_text(unsigned long long dropped) {
    return stream_text("dropped", "{\"dropped\": " + std::to_string(dropped) + "}");
}
