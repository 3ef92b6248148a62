#include "http/http_api.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <zelktcp/zelktcp_wire.h>

#include "base/names.h"
#include "commands/command_table.h"
#include "events/event_hub.h"
#include "http/api_json.h"
#include "http/dashboard_page.h"
#include "http/json_text.h"
#include "http/metrics_text.h"
#include "library/export_lock.h"
#include "nearest_word.h"

namespace {

// Each open event stream and each wait holds a thread of the pool, so they are capped below its size to
// leave threads for the other requests.
constexpr size_t pool_threads = 24;
constexpr int streams_most = 8;
constexpr int waits_most = 8;
// A wait's limit when none is given, and the longest it may ask for.
constexpr std::chrono::milliseconds wait_default{10000};
constexpr std::chrono::milliseconds wait_longest{60000};
// A stream waits this long for events between looks at whether the server is ending.
constexpr auto stream_wait = std::chrono::milliseconds(200);
// An idle stream writes a comment this often, so that a client that has gone is noticed and its thread freed.
constexpr auto stream_heartbeat = std::chrono::seconds(5);
constexpr size_t stream_batch = 64;
// Short, so that an idle, slow or stalled connection holds a thread, and the end of the program, a second
// at most; a stream whose client stops reading ends when a write has waited that long.
constexpr time_t keep_alive_seconds = 1;
constexpr time_t read_seconds = 1;
constexpr time_t write_seconds = 1;
constexpr size_t body_most = 64 * 1024;
// How long start waits for the listening thread to take the socket.
constexpr auto listen_wait_most = std::chrono::seconds(5);

const char json_type_text[] = "application/json";
const int status_ok = 200;
const int status_bad_request = 400;
const int status_unauthorized = 401;
const int status_forbidden = 403;
const int status_not_found = 404;
const int status_timeout = 408;
const int status_conflict = 409;
const int status_too_large = 413;
const int status_unsupported_type = 415;
const int status_unavailable = 503;

// The server; set by http_api_bind, cleared by http_api_stop, both on the main thread.
struct http_server {
    std::unique_ptr<httplib::Server> server;
    std::thread listener;
    std::string token;
    std::vector<std::string> own_origins;
    bool serving = false;
};

http_server running;
std::atomic<int> open_streams{0};
std::atomic<int> open_waits{0};

// " (did you mean NAME?)" for the known word nearest to `typed`, or "".
std::string suggestion(std::string_view typed, std::initializer_list<std::string_view> known) {
    const std::string_view nearest = nearest_word(typed, known);
    return nearest.empty() ? std::string() : " (did you mean " + std::string(nearest) + "?)";
}

void answer(httplib::Response &response, int status, const std::string &json) {
    response.status = status;
    response.set_content(json, json_type_text);
}

void answer_error(httplib::Response &response, int status, const std::string &message) {
    answer(response, status, error_json(message));
}

// The reader of a route's first match, 0 to 63; a number out of range or a reader not enabled is answered
// 404.
bool route_reader(const httplib::Request &request, httplib::Response &response, int &reader) {
    const std::string text = request.matches[1];
    reader = 0;
    for (const char c : text) {
        reader = reader * 10 + (c - '0');
        if (reader >= ZELKTCP_MAX_READERS) break;
    }
    ZelkTcp_ReaderStatus status{};
    bool enabled = false;
    if (reader < ZELKTCP_MAX_READERS) {
        const std::scoped_lock calls(export_lock());
        enabled =
            ZelkTcp_GetReaderStatus(static_cast<unsigned char>(reader), &status) == 1 && status.port != 0;
    }
    if (!enabled) answer_error(response, status_not_found, "reader " + text + " is not enabled");
    return enabled;
}

// A field a body may have: its name, and the name it had before ("" for none), which it still takes.
struct body_field {
    std::string_view name;
    std::string_view old_name;
};

template <size_t size, size_t... at>
std::string field_suggestion(std::string_view typed, const body_field (&known)[size],
                             std::index_sequence<at...> /*every index*/) {
    return suggestion(typed, {known[at].name...});
}

// The body's object, with only the fields `known`, under their names: a name in any letter case or a
// field's old name is taken for the field. An empty body is an empty object.
// The body as a JSON object; an empty body is an empty object.
bool parse_body(const std::string &body, httplib::Response &response, json_object &given) {
    std::string error;
    given.clear();
    if (body.find_first_not_of(" \t\r\n") == std::string::npos || json_parse_object(body, given, error))
        return true;
    answer_error(response, status_bad_request, "the body is not a JSON object: " + error);
    return false;
}

template <size_t size>
bool body_object(const std::string &body, httplib::Response &response, json_object &object,
                 const body_field (&known)[size]) {
    json_object given;
    if (!parse_body(body, response, given)) return false;
    object.clear();
    for (auto &[key, value] : given) {
        const std::string lower = lower_name(key);
        const auto *field =
            std::find_if(std::begin(known), std::end(known), [&lower](const body_field &entry) {
                return lower == entry.name || (!entry.old_name.empty() && lower == entry.old_name);
            });
        if (field == std::end(known)) {
            answer_error(response, status_bad_request,
                         "unknown field '" + key + "'" +
                             field_suggestion(lower, known, std::make_index_sequence<size>()));
            return false;
        }
        if (!object.emplace(std::string(field->name), std::move(value)).second) {
            answer_error(response, status_bad_request, std::string(field->name) + " is given twice");
            return false;
        }
    }
    return true;
}

// A body that may only be empty or {}.
bool empty_body(const std::string &body, httplib::Response &response) {
    json_object given;
    if (!parse_body(body, response, given)) return false;
    if (given.empty()) return true;
    answer_error(response, status_bad_request, "unknown field '" + given.begin()->first + "'");
    return false;
}

constexpr body_field tag_fields[] = {{"text", ""}, {"format", ""}, {"facility", ""}, {"number", ""}};
constexpr body_field busy_fields[] = {{"busy", ""}};
constexpr body_field fault_fields[] = {{"action", ""}, {"direction", ""}, {"permille", ""},
                                       {"count", ""},  {"delay_ms", ""},  {"kind", "block_kind"}};

// A whole number field from `lowest` to `highest`; `value` keeps its default when the field is absent.
bool number_field(const json_object &object, std::string_view name, int64_t lowest, int64_t highest,
                  int64_t &value, std::string &error) {
    const auto found = object.find(name);
    if (found == object.end()) return true;
    if (found->second.type != json_type::number || found->second.number < lowest ||
        found->second.number > highest) {
        error = std::string(name) + " must be a whole number from " + std::to_string(lowest) + " to " +
                std::to_string(highest);
        return false;
    }
    value = found->second.number;
    return true;
}

// A string field; false when it is absent or not a string.
bool string_field(const json_object &object, std::string_view name, std::string &value) {
    const auto found = object.find(name);
    if (found == object.end() || found->second.type != json_type::string) return false;
    value = found->second.text;
    return true;
}

// Runs the command and answers its failure: 404 for a reader not enabled, 409 for a refusal. True when done.
bool act(const console_command &command, httplib::Response &response, action_result &result) {
    result = command_act(command, -1);
    if (result.done) return true;
    answer_error(response, result.failure == action_failure::no_reader ? status_not_found : status_conflict,
                 result.error);
    return false;
}

// {"text": "04A1B2C3"} or {"format": "w26", "facility": 100, "number": 12345}.
bool tag_command(const json_object &object, console_command &command, std::string &error) {
    const bool has_text = object.contains("text");
    const bool has_card =
        object.contains("format") || object.contains("facility") || object.contains("number");
    if (has_text == has_card) {
        error = "give either text, or format, facility and number";
        return false;
    }
    if (has_text) {
        command.kind = command_kind::tag;
        if (!string_field(object, "text", command.text)) {
            error = "text must be a string";
            return false;
        }
        return tag_text_check(command.text, error);
    }
    command.kind = command_kind::card;
    std::string format;
    const card_fields *fields = string_field(object, "format", format) ? card_format_named(format) : nullptr;
    if (fields == nullptr) {
        std::string words;
        for (const auto &entry : card_formats())
            words += std::string(words.empty() ? "" : ", ") + entry.format;
        error = "format must be one of " + words;
        return false;
    }
    command.text = fields->format;
    int64_t facility = -1;
    int64_t number = -1;
    if (!number_field(object, "facility", 0, static_cast<int64_t>(fields->highest_facility), facility,
                      error) ||
        !number_field(object, "number", 0, static_cast<int64_t>(fields->highest_number), number, error)) {
        error += " for " + command.text;
        return false;
    }
    if (facility < 0 || number < 0) {
        error = "facility and number are needed with format";
        return false;
    }
    command.facility = static_cast<unsigned long>(facility);
    command.number = static_cast<unsigned long>(number);
    return true;
}

// The block kind of a fault: null (any), a number of the type byte's kind bits, or a name ("I", "IS", ...).
bool block_kind_field(const json_object &object, int &block_kind, std::string &error) {
    const auto found = object.find("kind");
    block_kind = -1;
    if (found == object.end() || found->second.type == json_type::null_value) return true;
    constexpr int64_t kind_bits = ZELKTCP_TYPE_KIND_MASK;
    const json_value &value = found->second;
    if (value.type == json_type::number && value.number >= 0 && (value.number & ~kind_bits) == 0) {
        block_kind = static_cast<int>(value.number);
        return true;
    }
    if (value.type == json_type::string && fault_kind_named(value.text, block_kind)) return true;
    error = std::string("kind must be null, a kind of the type byte (0, 16, ... 112) or ") + fault_kind_words;
    return false;
}

// A word of a fault's field in any letter case, the old to_host and to_reader taken for to-host and
// to-reader; false when the field is absent or not a string.
bool fault_word(const json_object &object, std::string_view name, std::string &word) {
    if (!string_field(object, name, word)) return false;
    word = lower_name(word);
    if (word == "to_host" || word == "to_reader") word[2] = '-';
    return true;
}

// {"action": "drop", "direction": "to-host", "permille": 1000, "count": 0, "delay_ms": 0, "kind": null},
// the console's fault command's words.
bool fault_command(const json_object &object, console_command &command, std::string &error) {
    std::string direction;
    std::string action;
    int action_value = 0;
    int direction_value = 0;
    if (!fault_word(object, "direction", direction) || !fault_direction_named(direction, direction_value)) {
        error = std::string("direction must be ") + fault_direction_words;
        return false;
    }
    if (!fault_word(object, "action", action) || !fault_action_named(action, action_value)) {
        error = std::string("action must be ") + fault_action_words;
        return false;
    }
    command.kind = command_kind::fault;
    command.fault = fault_default(action_value, direction_value);
    constexpr int64_t permille_most = ZELKTCP_FAULT_PERMILLE_MAX;
    int64_t permille = permille_most;
    int64_t count = 0;
    int64_t delay = 0;
    if (!number_field(object, "permille", 1, permille_most, permille, error) ||
        !number_field(object, "count", 0, INT_MAX, count, error) ||
        !number_field(object, "delay_ms", 0, INT_MAX, delay, error) ||
        !block_kind_field(object, command.fault.fault.block_kind, error))
        return false;
    command.fault.fault.permille = static_cast<int>(permille);
    command.fault.fault.count = static_cast<int>(count);
    command.fault.fault.param_ms = static_cast<int>(delay);
    // 0 is the default the page may send with any action; for delay it is out of range all the same.
    command.fault.delay_given = delay != 0;
    return fault_check(command.fault, "_ms", error);
}

// What GET /api/readers/N?wait=NAME waits for, as the wait command does.
struct wait_condition {
    const char *name;
    const char *what; // for the answer when it does not come
    wait_target target;
};

const wait_condition wait_conditions[] = {
    {"present", "no host present", wait_target::present},
    {"session", "no session", wait_target::session},
    {"plain", "no plain session", wait_target::plain},
    {"secure", "no secure session", wait_target::secure},
};

// The wait a reader's query asks for: null for none, with `timeout` its limit. False with `error` for an
// unknown parameter or value.
bool wait_query(const httplib::Request &request, const wait_condition *&condition,
                std::chrono::milliseconds &timeout, std::string &error) {
    condition = nullptr;
    timeout = wait_default;
    const std::string *wanted = nullptr;
    const std::string *limit = nullptr;
    for (const auto &[name, value] : request.params) {
        const std::string lower = lower_name(name);
        const std::string **slot = lower == "wait" ? &wanted : lower == "timeout_ms" ? &limit : nullptr;
        if (slot == nullptr) {
            error = "unknown parameter '" + name + "'" + suggestion(lower, {"wait", "timeout_ms"});
            return false;
        }
        if (*slot != nullptr) {
            error = lower + " is given twice";
            return false;
        }
        *slot = &value;
    }
    if (wanted == nullptr) {
        if (limit == nullptr) return true;
        error = "timeout_ms goes only with wait";
        return false;
    }
    const std::string state = lower_name(*wanted);
    for (const auto &entry : wait_conditions) {
        if (state == entry.name) condition = &entry;
    }
    if (condition == nullptr) {
        error = "wait must be present, session, plain or secure" +
                suggestion(state, {"present", "session", "plain", "secure"});
        return false;
    }
    if (limit == nullptr) return true;
    int64_t milliseconds = 0;
    bool digits = !limit->empty() && limit->size() <= 6;
    for (const char c : *limit) {
        digits = digits && c >= '0' && c <= '9';
        if (digits) milliseconds = milliseconds * 10 + (c - '0');
    }
    if (!digits || milliseconds < 1 || milliseconds > wait_longest.count()) {
        error = "timeout_ms must be a whole number from 1 to " + std::to_string(wait_longest.count());
        return false;
    }
    timeout = std::chrono::milliseconds(milliseconds);
    return true;
}

// Answers the reader once `condition` holds, 408 with the state reached when it does not within
// `timeout`, 409 while the readers are stopped. Wakes on the hub's events, so that it sees a change of
// link state within the watcher's interval, and ends when the hub closes; holds the command lock only to
// look.
void wait_for_reader(int reader, const wait_condition &condition, std::chrono::milliseconds timeout,
                     httplib::Response &response) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Taken before the first look, so that a change after it wakes the wait.
    uint64_t next = hub_next_sequence();
    std::vector<hub_event> events;
    for (;;) {
        reader_view view{};
        bool started = false;
        {
            const std::scoped_lock calls(export_lock());
            started = actions_started();
            if (!reader_view_take(reader, view)) {
                answer_error(response, status_not_found,
                             "reader " + std::to_string(reader) + " is not enabled");
                return;
            }
        }
        if (!started) {
            answer_error(response, status_conflict, "the readers are stopped (start starts them)");
            return;
        }
        if (wait_reached(condition.target, view.status)) {
            answer(response, status_ok, reader_json(view));
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            answer(response, status_timeout,
                   "{\"error\": " +
                       json_quote("reader " + std::to_string(reader) + ": " + condition.what + " after " +
                                  std::to_string(timeout.count()) + " ms") +
                       ", \"reader\": " + reader_json(view) + "}");
            return;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                          std::chrono::milliseconds(1);
        uint64_t dropped = 0;
        events.clear();
        if (!hub_read(next, events, stream_batch, dropped, std::min(left, stream_wait))) {
            answer_error(response, status_unavailable, "the simulator is ending");
            return;
        }
    }
}

void get_reader(const httplib::Request &request, httplib::Response &response) {
    int reader = 0;
    if (!route_reader(request, response, reader)) return;
    const wait_condition *condition = nullptr;
    std::chrono::milliseconds timeout{};
    std::string error;
    if (!wait_query(request, condition, timeout, error)) {
        answer_error(response, status_bad_request, error);
        return;
    }
    if (condition != nullptr) {
        if (open_waits.fetch_add(1) >= waits_most) {
            open_waits.fetch_sub(1);
            answer_error(response, status_unavailable,
                         "already " + std::to_string(waits_most) + " waits open; let one end first");
            return;
        }
        wait_for_reader(reader, *condition, timeout, response);
        open_waits.fetch_sub(1);
        return;
    }
    const std::scoped_lock calls(export_lock());
    reader_view view{};
    if (!reader_view_take(reader, view)) {
        answer_error(response, status_not_found, "reader " + std::to_string(reader) + " is not enabled");
        return;
    }
    answer(response, status_ok, reader_json(view));
}

void get_counters(const httplib::Request &request, httplib::Response &response) {
    int reader = 0;
    if (!route_reader(request, response, reader)) return;
    ZelkTcp_ReaderCounters counters{};
    bool read = false;
    {
        const std::scoped_lock calls(export_lock());
        read = ZelkTcp_GetReaderCounters(static_cast<unsigned char>(reader), &counters) == 1;
    }
    if (!read) {
        answer_error(response, status_conflict,
                     "the library refused the counters of reader " + std::to_string(reader));
        return;
    }
    answer(response, status_ok, counters_json(counters));
}

void post_tag(const httplib::Request &request, httplib::Response &response, const std::string &body) {
    int reader = 0;
    json_object object;
    if (!route_reader(request, response, reader) || !body_object(body, response, object, tag_fields)) return;
    console_command command{};
    command.reader = static_cast<uint8_t>(reader);
    std::string error;
    if (!tag_command(object, command, error)) {
        answer_error(response, status_bad_request, error);
        return;
    }
    action_result result;
    if (!act(command, response, result)) return;
    answer(response, status_ok,
           "{\"reader\": " + std::to_string(reader) + ", \"text\": " + json_quote(result.tag_text) + "}");
}

void post_remove(const httplib::Request &request, httplib::Response &response, const std::string &body) {
    int reader = 0;
    if (!route_reader(request, response, reader) || !empty_body(body, response)) return;
    console_command command{};
    command.kind = command_kind::remove;
    command.reader = static_cast<uint8_t>(reader);
    action_result result;
    if (!act(command, response, result)) return;
    answer(response, status_ok, "{\"reader\": " + std::to_string(reader) + ", \"removed\": true}");
}

void post_busy(const httplib::Request &request, httplib::Response &response, const std::string &body) {
    int reader = 0;
    json_object object;
    if (!route_reader(request, response, reader) || !body_object(body, response, object, busy_fields)) return;
    const auto busy = object.find("busy");
    if (busy == object.end() || busy->second.type != json_type::boolean) {
        answer_error(response, status_bad_request, "busy must be true or false");
        return;
    }
    console_command command{};
    command.kind = command_kind::busy;
    command.reader = static_cast<uint8_t>(reader);
    command.busy = busy->second.boolean;
    action_result result;
    if (!act(command, response, result)) return;
    answer(response, status_ok,
           "{\"reader\": " + std::to_string(reader) + ", \"busy\": " + (command.busy ? "true" : "false") +
               "}");
}

std::string faults_answer(int reader) {
    const std::scoped_lock calls(export_lock());
    return "{\"reader\": " + std::to_string(reader) +
           ", \"faults\": " + std::to_string(actions_controls(reader).faults) + "}";
}

void post_fault(const httplib::Request &request, httplib::Response &response, const std::string &body) {
    int reader = 0;
    json_object object;
    if (!route_reader(request, response, reader) || !body_object(body, response, object, fault_fields))
        return;
    console_command command{};
    command.reader = static_cast<uint8_t>(reader);
    std::string error;
    if (!fault_command(object, command, error)) {
        answer_error(response, status_bad_request, error);
        return;
    }
    action_result result;
    if (!act(command, response, result)) return;
    answer(response, status_ok, faults_answer(reader));
}

void delete_faults(const httplib::Request &request, httplib::Response &response, const std::string &body) {
    int reader = 0;
    if (!route_reader(request, response, reader) || !empty_body(body, response)) return;
    console_command command{};
    command.kind = command_kind::fault_clear;
    command.reader = static_cast<uint8_t>(reader);
    action_result result;
    if (!act(command, response, result)) return;
    answer(response, status_ok, faults_answer(reader));
}

void post_run_state(httplib::Response &response, const std::string &body, command_kind kind) {
    if (!empty_body(body, response)) return;
    console_command command{};
    command.kind = kind;
    action_result result;
    if (!act(command, response, result)) return;
    answer(response, status_ok, std::string("{\"running\": ") + (result.started ? "true" : "false") + "}");
}

// What one event stream has read; shared by the stream's provider calls on one pool thread.
struct stream_state {
    uint64_t next = 0;
    bool frames = false;
    std::string hello;
    std::chrono::steady_clock::time_point last_write;
};

// Writes the hello first, then every event as it comes; false once the client has gone.
bool stream_step(stream_state &stream, httplib::DataSink &sink) {
    std::string text;
    text.swap(stream.hello);
    std::vector<hub_event> events;
    uint64_t dropped = 0;
    const bool open = hub_read(stream.next, events, stream_batch, dropped, stream_wait);
    if (dropped > 0) text += dropped_stream_text(dropped);
    for (const auto &event : events) {
        if (event.kind != event_kind::frame || stream.frames) text += event_stream_text(event);
    }
    const auto now = std::chrono::steady_clock::now();
    if (text.empty() && now - stream.last_write >= stream_heartbeat) text = ": still here\n\n";
    if (!text.empty()) {
        if (!sink.write(text.data(), text.size())) return false;
        stream.last_write = now;
    }
    if (!open) sink.done();
    return true;
}

void get_events(const httplib::Request &request, httplib::Response &response) {
    if (open_streams.fetch_add(1) >= streams_most) {
        open_streams.fetch_sub(1);
        answer_error(response, status_unavailable,
                     "already " + std::to_string(streams_most) + " event streams open; close one first");
        return;
    }
    auto stream = std::make_shared<stream_state>();
    stream->frames = request.get_param_value("frames") == "1";
    if (stream->frames) hub_want_frames(true);
    // The sequence is taken before the state, so that no change between the two is lost.
    stream->next = hub_next_sequence();
    {
        const std::scoped_lock calls(export_lock());
        stream->hello = hello_stream_text(actions_started());
    }
    stream->last_write = std::chrono::steady_clock::now();
    response.set_header("Cache-Control", "no-store");
    response.set_chunked_content_provider(
        "text/event-stream", [stream](size_t, httplib::DataSink &sink) { return stream_step(*stream, sink); },
        [stream](bool) {
            if (stream->frames) hub_want_frames(false);
            open_streams.fetch_sub(1);
        });
}

// Whether the request says a body follows: a length other than 0, or chunks.
bool announces_body(const httplib::Request &request) {
    return (request.has_header("Content-Length") && request.get_header_value("Content-Length") != "0") ||
           request.has_header("Transfer-Encoding");
}

using body_route = void (*)(const httplib::Request &request, httplib::Response &response,
                            const std::string &body);

// A change's route, which reads the body only when the request announces one: a POST or DELETE without
// a body (no Content-Length at all) is an empty object, where the server would wait for a body that
// never comes.
httplib::Server::HandlerWithContentReader with_body(body_route route) {
    return [route](const httplib::Request &request, httplib::Response &response,
                   const httplib::ContentReader &content) {
        std::string body;
        if (announces_body(request) && !content([&body](const char *data, size_t length) {
                body.append(data, length);
                return true;
            })) {
            // What was not read of the body would be taken for the next request.
            response.set_header("Connection", "close");
            answer_error(response,
                         response.status == status_too_large ? status_too_large : status_bad_request,
                         response.status == status_too_large
                             ? "the body is larger than " + std::to_string(body_most) + " bytes"
                             : std::string("the body cannot be read"));
            return;
        }
        route(request, response, body);
    };
}

bool own_origin(const std::string &origin) {
    return std::find(running.own_origins.begin(), running.own_origins.end(), origin) !=
           running.own_origins.end();
}

// The checks every request passes before its route: the token, then for a change the server's own origin
// and a body, when it has one, of JSON. A browser sends the Origin (and Sec-Fetch-Site) of every change a
// page asks for, so a page of another site is refused whether or not it sends a body; its form posts
// and other simple requests, which it may send without asking first, are refused as well. The page itself is
// served without the token, which a browser cannot send when it opens a URL: it holds no state, and its own
// requests carry the token from the URL's fragment.
httplib::Server::HandlerResponse check_request(const httplib::Request &request, httplib::Response &response) {
    const bool page = request.method == "GET" && request.path == "/";
    if (!running.token.empty() && !page) {
        const std::string bearer = "Bearer ";
        const std::string given = request.get_header_value("Authorization");
        if (!given.starts_with(bearer) ||
            !http_token_matches(std::string_view(given).substr(bearer.size()), running.token)) {
            response.set_header("WWW-Authenticate", "Bearer");
            answer_error(response, status_unauthorized, "a valid Authorization: Bearer token is needed");
            return httplib::Server::HandlerResponse::Handled;
        }
    }
    if (request.method != "POST" && request.method != "DELETE")
        return httplib::Server::HandlerResponse::Unhandled;
    const std::string site = request.get_header_value("Sec-Fetch-Site");
    if ((request.has_header("Origin") && !own_origin(request.get_header_value("Origin"))) ||
        (!site.empty() && site != "same-origin" && site != "none")) {
        answer_error(response, status_forbidden, "requests from another origin are refused");
        return httplib::Server::HandlerResponse::Handled;
    }
    if (!announces_body(request)) return httplib::Server::HandlerResponse::Unhandled;
    const std::string type = request.get_header_value("Content-Type");
    if (type != json_type_text && !type.starts_with(std::string(json_type_text) + ";")) {
        answer_error(response, status_unsupported_type, "Content-Type must be application/json");
        return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

void add_routes(httplib::Server &server) {
    const std::string reader = R"(/api/readers/([0-9]+))";
    server.Get("/", [](const httplib::Request &, httplib::Response &response) {
        const std::string_view page = dashboard_page();
        response.set_content(page.data(), page.size(), "text/html; charset=utf-8");
    });
    server.Get("/api/readers", [](const httplib::Request &, httplib::Response &response) {
        const std::scoped_lock calls(export_lock());
        answer(response, status_ok, readers_json());
    });
    server.Get(reader, get_reader);
    server.Get(reader + "/counters", get_counters);
    server.Post(reader + "/tag", with_body(post_tag));
    server.Post(reader + "/remove", with_body(post_remove));
    server.Post(reader + "/busy", with_body(post_busy));
    server.Post(reader + "/faults", with_body(post_fault));
    server.Delete(reader + "/faults", with_body(delete_faults));
    server.Post("/api/stop",
                with_body([](const httplib::Request &, httplib::Response &response, const std::string &body) {
                    post_run_state(response, body, command_kind::stop);
                }));
    server.Post("/api/start",
                with_body([](const httplib::Request &, httplib::Response &response, const std::string &body) {
                    post_run_state(response, body, command_kind::start);
                }));
    server.Get("/api/formats", [](const httplib::Request &, httplib::Response &response) {
        answer(response, status_ok, formats_json());
    });
    server.Get("/metrics", [](const httplib::Request &, httplib::Response &response) {
        std::string text;
        {
            const std::scoped_lock calls(export_lock());
            text = metrics_text();
        }
        response.set_content(text, "text/plain; version=0.0.4; charset=utf-8");
    });
    server.Get("/api/events", get_events);
    // A route that matched nothing, or a method it does not take, gets a JSON error as every other refusal.
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request &request, httplib::Response &response) {
            if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            const int status = response.status;
            answer_error(response, status, "no such route: " + request.method + " " + request.path);
            return httplib::Server::HandlerResponse::Handled;
        }));
}

// Why the address cannot be bound, from a socket of our own: the server does not say.
std::string bind_failure(const http_endpoint &endpoint) {
    const bool v6 = endpoint.address.find(':') != std::string::npos;
    const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int error = errno;
    if (fd >= 0) {
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_storage address{};
        socklen_t length = 0;
        if (v6) {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&address);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(endpoint.port);
            inet_pton(AF_INET6, endpoint.address.c_str(), &in6->sin6_addr);
            length = sizeof *in6;
        } else {
            auto *in4 = reinterpret_cast<sockaddr_in *>(&address);
            in4->sin_family = AF_INET;
            in4->sin_port = htons(endpoint.port);
            inet_pton(AF_INET, endpoint.address.c_str(), &in4->sin_addr);
            length = sizeof *in4;
        }
        error = bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0 ? 0 : errno;
        close(fd);
    }
    return error == 0 ? "the server refused it" : std::strerror(error);
}

// Runs the bound server's accept loop on a thread of its own and returns once it runs, since stop() does
// nothing before.
void listen_in_thread() {
    httplib::Server *serving = running.server.get();
    running.listener = std::thread([serving] { serving->listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + listen_wait_most;
    while (!serving->is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace

bool http_api_bind(const http_api_settings &settings, uint16_t &port, std::string &error) {
    auto server = std::make_unique<httplib::Server>();
    server->new_task_queue = [] { return new httplib::ThreadPool(pool_threads); };
    server->set_keep_alive_timeout(keep_alive_seconds);
    server->set_read_timeout(read_seconds);
    server->set_write_timeout(write_seconds);
    server->set_payload_max_length(body_most);
    server->set_pre_routing_handler(check_request);
    // The default also sets SO_REUSEPORT, which would let a second server share a port in use.
    server->set_socket_options([](socket_t fd) {
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
    add_routes(*server);
    const std::string authority = http_endpoint_authority(settings.endpoint, settings.endpoint.port);
    int bound = settings.endpoint.port;
    bool listening = false;
    if (settings.endpoint.port == 0) {
        bound = server->bind_to_any_port(settings.endpoint.address);
        listening = bound > 0;
    } else {
        listening = server->bind_to_port(settings.endpoint.address, settings.endpoint.port);
    }
    if (!listening) {
        error = "--http: cannot listen on " + authority + ": " + bind_failure(settings.endpoint);
        return false;
    }
    port = static_cast<uint16_t>(bound);
    running.token = settings.token;
    running.own_origins = {"http://" + http_authority(settings.endpoint.address, port),
                           "http://" + http_endpoint_authority(settings.endpoint, port)};
    if (settings.endpoint.loopback) {
        for (const char *name : {"localhost", "127.0.0.1", "[::1]"})
            running.own_origins.push_back(std::string("http://") + name + ":" + std::to_string(port));
    }
    running.server = std::move(server);
    return true;
}

void http_api_serve(const std::vector<int> &readers) {
    if (!running.server) return;
    hub_open(readers);
    running.serving = true;
    listen_in_thread();
}

void http_api_stop() {
    if (!running.server) return;
    // A server that only bound lets go of its socket through the same path: it listens, then stops.
    if (!running.serving) listen_in_thread();
    // The server takes no more requests, a stream or a wait ends at its next look at the hub, and a
    // connection ends after its request instead of waiting for the next one; then the server lets its
    // threads go.
    running.server->stop();
    hub_close();
    if (running.listener.joinable()) running.listener.join();
    running.server.reset();
    running = http_server{};
}
