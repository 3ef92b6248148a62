#include "session_run.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

#include "capture_frames.h"
#include "output_lines.h"

namespace {

using namespace zelktcp_host;
using run_clock = std::chrono::steady_clock;

// A listening host sends a keep-alive three times within the reader's deadline for a silent host.
constexpr auto keep_alive_interval =
    std::chrono::duration_cast<std::chrono::milliseconds>(reader_host_deadline) / 3;

// The pause between the plain HELO-OK and the first command, so that the two reach the reader in receives
// of their own.
constexpr std::chrono::milliseconds first_command_gap{20};

// A reader that refuses the plain session closes the connection as soon as the next bytes reach it: the first
// command, or the nudge after its time-out. Within this time of those bytes a close is taken for that
// refusal; a later one has another reason.
constexpr std::chrono::milliseconds refusal_probe{1000};

// A reader serves one host at a time; the next waits, connected, for its HELO.
const char helo_hint[] = "; a reader serves one host at a time, and another host may be holding this one";

// Lines are flushed one by one, so that a pipe or a log sees each event when it comes.
void print_line(const std::string &line) {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

void print_error(const std::string &message) {
    std::fprintf(stderr, "zelktcp-host: %s\n", message.c_str());
}

// Reports the failure of `step` (empty when the library's text names it already), with `hint` after a
// time-out, and gives its exit status.
int fail(const tool_options &options, const std::string &step, const connection &conn, status result,
         const char *hint = "") {
    std::string message = step.empty() ? conn.error : step + ": " + conn.error;
    if (result == status::timed_out)
        message += " (time-out " + std::to_string(options.timeout.count()) + " ms)" + hint;
    print_error(message);
    return exit_status_for(result);
}

// A reader that serves only authenticated hosts drops the plain HELO-OK, and whatever came in the same
// receive, without a word, and closes the connection when the next bytes arrive: with the first command
// sent apart, at once. Only a first command that nothing answered, begun at `started`, can meet that
// refusal; should the command still have come with the HELO-OK, nudging tells that reader from a slow one
// once it times out.
bool plain_session_refused(connection &conn, const tool_options &options, status result, bool first,
                           run_clock::time_point started) {
    if (options.key_number != 0 || !first || conn.pending.count != 0) return false;
    if (result == status::closed) return run_clock::now() - started <= refusal_probe;
    if (result != status::timed_out) return false;
    const std::string error = conn.error;
    const bool closed =
        wait_closed(conn, std::min(options.timeout, refusal_probe), close_wait::nudge) == status::ok;
    conn.error = error;
    return closed;
}

// Reports the failure of `command`, begun at `started`; `first` when it is the first command of the session.
int fail_command(connection &conn, const tool_options &options, const host_command &command, status result,
                 bool first, run_clock::time_point started) {
    if (plain_session_refused(conn, options, result, first, started)) {
        print_error(std::string(command_name(command.kind)) +
                    ": the reader closed the connection right after HELO-OK; a reader that serves only "
                    "authenticated hosts does so (--key-number authenticates)");
        return exit_connection_failed;
    }
    return fail(options, command_name(command.kind), conn, result);
}

int run_read(connection &conn, const tool_options &options, const host_command &command, bool first) {
    const run_clock::time_point started = run_clock::now();
    data_payload payload;
    uint16_t reply_tag = 0;
    command_payload(command, payload);
    command_reply_tag(command.kind, reply_tag);
    tlv_item reply;
    const status result = request(conn, payload, reply_tag, reply, options.timeout);
    if (result != status::ok) return fail_command(conn, options, command, result, first, started);
    const size_t size = command_reply_size(command.kind);
    if (size != 0 && reply.length != size) {
        std::string message = std::string(command_name(command.kind)) + ": broken reply of " +
                              std::to_string(reply.length) + " bytes, not " + std::to_string(size);
        if (reply.length > 0) message += ": " + hex_text(reply.view());
        print_error(message);
        return exit_broken_reply;
    }
    print_line(line_reply(command.kind, reply.view(), options.json));
    return exit_success;
}

// The reader carries out the TLVs of a block in order, so the answer to a version request sent behind a
// command tells that the command was carried out (or ignored), and the next block cannot overrun the
// reader's small inbound queue.
int run_unanswered(connection &conn, const tool_options &options, const host_command &command, bool first) {
    const run_clock::time_point started = run_clock::now();
    data_payload payload;
    if (!command_payload(command, payload) || !command_version(payload)) {
        print_error(std::string(command_name(command.kind)) + ": the command does not fit one block");
        return exit_other_failure;
    }
    tlv_item reply;
    const status result = request(conn, payload, tag_version, reply, options.timeout);
    if (result == status::timed_out) conn.error = "the reader did not confirm the command in time";
    if (result != status::ok) return fail_command(conn, options, command, result, first, started);
    print_line(line_sent(command.kind, options.json));
    return exit_success;
}

// The reader reboots at the reset and ends the connection: that is its confirmation.
int run_reset(connection &conn, const tool_options &options, const host_command &command, bool first) {
    const run_clock::time_point started = run_clock::now();
    data_payload payload;
    command_payload(command, payload);
    status result = send_data(conn, payload.view(), options.timeout);
    if (result == status::ok) result = wait_closed(conn, options.timeout, close_wait::quiet);
    if (result == status::timed_out) conn.error = "the reader did not end the connection in time";
    if (result != status::ok) return fail_command(conn, options, command, result, first, started);
    print_line(line_sent(command.kind, options.json));
    return exit_success;
}

int run_listen(connection &conn, const tool_options &options, const host_command &command, bool first) {
    const run_clock::time_point started = run_clock::now();
    const bool limited = command.listen_seconds.count() > 0;
    const run_clock::time_point end = started + command.listen_seconds;
    run_clock::time_point next_keep_alive = started;
    // Right after HELO-OK until the reader has sent something.
    bool fresh = first;
    for (;;) {
        const run_clock::time_point now = run_clock::now();
        if (limited && now >= end) return exit_success;
        if (now >= next_keep_alive) {
            const status sent = send_keep_alive(conn, options.timeout);
            if (sent != status::ok) return fail_command(conn, options, command, sent, fresh, started);
            next_keep_alive = now + keep_alive_interval;
        }
        const run_clock::time_point until = limited ? std::min(end, next_keep_alive) : next_keep_alive;
        const auto wait = std::max(std::chrono::ceil<std::chrono::milliseconds>(until - run_clock::now()),
                                   std::chrono::milliseconds(1));
        block received;
        const status result = receive_block(conn, received, wait);
        if (result == status::timed_out) continue;
        if (result != status::ok) return fail_command(conn, options, command, result, fresh, started);
        fresh = false;
        if (is_keep_alive(received)) continue;
        tlv_list items;
        if (!tlv_parse(received.data(), items)) {
            print_error("listen: data block with a broken TLV: " + hex_text(received.data()));
            return exit_broken_reply;
        }
        for (size_t i = 0; i < items.count; ++i) {
            tag_event event;
            if (tag_event_from_tlv(items.items[i], event)) print_line(line_tag_event(event, options.json));
        }
    }
}

int run_command(connection &conn, const tool_options &options, const host_command &command, bool first) {
    switch (command.kind) {
    case command_kind::identity:
    case command_kind::identity_short:
    case command_kind::version:
    case command_kind::reader_id: return run_read(conn, options, command, first);
    case command_kind::led:
    case command_kind::buzzer:
    case command_kind::output:
    case command_kind::write_register:
    case command_kind::load_defaults: return run_unanswered(conn, options, command, first);
    case command_kind::reset: return run_reset(conn, options, command, first);
    case command_kind::listen: return run_listen(conn, options, command, first);
    }
    return exit_other_failure;
}

} // namespace

int session_run(const tool_options &options, const aes_key &key) {
    connection conn;
    std::string error;
    if (!options.capture_path.empty() &&
        !capture_frames_start(conn, options.capture_path, options.host, options.port, error)) {
        print_error(error);
        return exit_bad_arguments;
    }
    status result = open_connection(conn, options.host, options.port, options.timeout);
    // An address that is not IPv4 or does not resolve is a bad argument, like a malformed one.
    if (result == status::bad_request) {
        print_error(conn.error);
        return exit_bad_arguments;
    }
    if (result != status::ok) return fail(options, "", conn, result);
    result = receive_helo(conn, options.timeout);
    if (result != status::ok) return fail(options, "waiting for the reader's HELO", conn, result, helo_hint);
    if (options.key_number == 0) {
        result = start_plain_session(conn, options.timeout);
        if (result != status::ok) return fail(options, "opening the plain session", conn, result);
        std::this_thread::sleep_for(first_command_gap);
    } else {
        result = authenticate(conn, options.key_number, key, options.timeout);
        if (result != status::ok)
            return fail(options, "authentication with key number " + std::to_string(options.key_number), conn,
                        result);
    }
    bool first = true;
    for (const auto &command : options.commands) {
        const int exit_status = run_command(conn, options, command, first);
        first = false;
        if (exit_status != exit_success) return exit_status;
    }
    close_connection(conn);
    return exit_success;
}
