#include "session_run.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <poll.h>
#include <sys/socket.h>

#include "output_lines.h"

namespace {

using namespace zelktcp_host;
using run_clock = std::chrono::steady_clock;

// A listening host sends a keep-alive three times within the reader's deadline for a silent host.
constexpr auto keep_alive_interval =
    std::chrono::duration_cast<std::chrono::milliseconds>(reader_host_deadline) / 3;

// Keep-alives that probe a new plain session, one nudge_interval apart: enough that one of them reaches the
// reader in a receive of its own, few enough that their echoes fit the blocks a request keeps aside.
constexpr int plain_probe_count = 3;

// Lines are flushed one by one, so that a pipe or a log sees each event when it comes.
void print_line(const std::string &line) {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

void print_error(const std::string &message) {
    std::fprintf(stderr, "zelktcp-host: %s\n", message.c_str());
}

// Reports the failure of `step` (empty when the library's text names it already) and gives its exit status.
int fail(const tool_options &options, const std::string &step, const connection &conn, status result) {
    std::string message = step.empty() ? conn.error : step + ": " + conn.error;
    if (result == status::timed_out)
        message += " (time-out " + std::to_string(options.timeout.count()) + " ms)";
    print_error(message);
    return exit_status_for(result);
}

// What the reader did with a plain HELO-OK, seen without taking any bytes it sent.
enum class plain_answer : uint8_t {
    served = 0,    // it sent something: the session runs
    refused = 1,   // it closed the connection
    no_answer = 2, // nothing within the time-out
    failed = 3,    // the socket failed; conn.error says how
};

// A reader that serves only authenticated hosts drops the plain HELO-OK, and whatever came in the same
// receive, without a word, and closes the connection at the next bytes that arrive. Keep-alives sent apart
// from the HELO-OK make it close at once; a reader that serves the session echoes them. The bytes the
// reader sent are only peeked at, so the commands see them as if no probe had been made.
plain_answer probe_plain_session(connection &conn, const tool_options &options) {
    if (conn.inbound.size > 0) return plain_answer::served;
    const run_clock::time_point deadline = run_clock::now() + options.timeout;
    for (int sent = 0;;) {
        const run_clock::time_point now = run_clock::now();
        if (now >= deadline) return plain_answer::no_answer;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        auto wait = left;
        if (sent < plain_probe_count) {
            const status result = send_keep_alive(conn, left);
            if (result == status::closed) return plain_answer::refused;
            if (result != status::ok) return plain_answer::failed;
            sent += 1;
            if (sent < plain_probe_count) wait = std::min(left, nudge_interval);
        }
        pollfd waiting{conn.socket, POLLIN, 0};
        const int ready = poll(&waiting, 1, static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR) {
            conn.error = std::string("waiting for the reader failed: ") + std::strerror(errno);
            return plain_answer::failed;
        }
        if (ready <= 0) continue;
        uint8_t first = 0;
        const ssize_t count = recv(conn.socket, &first, 1, MSG_PEEK | MSG_DONTWAIT);
        if (count > 0) return plain_answer::served;
        if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return plain_answer::refused;
    }
}

// Opens the plain session and makes sure that the reader serves it before the first command.
int open_plain_session(connection &conn, const tool_options &options) {
    const std::string step = "opening the plain session";
    status result = start_plain_session(conn, options.timeout);
    if (result != status::ok) return fail(options, step, conn, result);
    switch (probe_plain_session(conn, options)) {
    case plain_answer::served: return exit_success;
    case plain_answer::refused:
        print_error(step +
                    ": the reader closed the connection right after HELO-OK; a reader that serves only "
                    "authenticated hosts does so (--key-number authenticates)");
        return exit_connection_failed;
    case plain_answer::no_answer:
        conn.error = "the reader answered no keep-alive";
        return fail(options, step, conn, status::timed_out);
    case plain_answer::failed: return fail(options, step, conn, status::socket_error);
    }
    return exit_other_failure;
}

int run_read(connection &conn, const tool_options &options, const host_command &command) {
    data_payload payload;
    uint16_t reply_tag = 0;
    command_payload(command, payload);
    command_reply_tag(command.kind, reply_tag);
    tlv_item reply;
    const status result = request(conn, payload, reply_tag, reply, options.timeout);
    if (result != status::ok) return fail(options, command_name(command.kind), conn, result);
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
int run_unanswered(connection &conn, const tool_options &options, const host_command &command) {
    data_payload payload;
    if (!command_payload(command, payload) || !command_version(payload)) {
        print_error(std::string(command_name(command.kind)) + ": the command does not fit one block");
        return exit_other_failure;
    }
    tlv_item reply;
    const status result = request(conn, payload, tag_version, reply, options.timeout);
    if (result == status::timed_out) conn.error = "the reader did not confirm the command in time";
    if (result != status::ok) return fail(options, command_name(command.kind), conn, result);
    print_line(line_sent(command.kind, options.json));
    return exit_success;
}

// The reader reboots at the reset and ends the connection: that is its confirmation.
int run_reset(connection &conn, const tool_options &options, const host_command &command) {
    data_payload payload;
    command_payload(command, payload);
    status result = send_data(conn, payload.view(), options.timeout);
    if (result == status::ok) result = wait_closed(conn, options.timeout, close_wait::quiet);
    if (result == status::timed_out) conn.error = "the reader did not end the connection in time";
    if (result != status::ok) return fail(options, command_name(command.kind), conn, result);
    print_line(line_sent(command.kind, options.json));
    return exit_success;
}

int run_listen(connection &conn, const tool_options &options, const host_command &command) {
    const bool limited = command.listen_seconds.count() > 0;
    const run_clock::time_point end = run_clock::now() + command.listen_seconds;
    run_clock::time_point next_keep_alive = run_clock::now();
    for (;;) {
        const run_clock::time_point now = run_clock::now();
        if (limited && now >= end) return exit_success;
        if (now >= next_keep_alive) {
            const status sent = send_keep_alive(conn, options.timeout);
            if (sent != status::ok) return fail(options, command_name(command.kind), conn, sent);
            next_keep_alive = now + keep_alive_interval;
        }
        const run_clock::time_point until = limited ? std::min(end, next_keep_alive) : next_keep_alive;
        const auto wait = std::max(std::chrono::ceil<std::chrono::milliseconds>(until - run_clock::now()),
                                   std::chrono::milliseconds(1));
        block received;
        const status result = receive_block(conn, received, wait);
        if (result == status::timed_out) continue;
        if (result != status::ok) return fail(options, command_name(command.kind), conn, result);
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

int run_command(connection &conn, const tool_options &options, const host_command &command) {
    switch (command.kind) {
    case command_kind::identity:
    case command_kind::identity_short:
    case command_kind::version:
    case command_kind::reader_id: return run_read(conn, options, command);
    case command_kind::led:
    case command_kind::buzzer:
    case command_kind::output:
    case command_kind::write_register:
    case command_kind::load_defaults: return run_unanswered(conn, options, command);
    case command_kind::reset: return run_reset(conn, options, command);
    case command_kind::listen: return run_listen(conn, options, command);
    }
    return exit_other_failure;
}

} // namespace

int session_run(const tool_options &options, const aes_key &key) {
    connection conn;
    status result = open_connection(conn, options.host, options.port, options.timeout);
    // An address that is not IPv4 or does not resolve is a bad argument, like a malformed one.
    if (result == status::bad_request) {
        print_error(conn.error);
        return exit_bad_arguments;
    }
    if (result != status::ok) return fail(options, "", conn, result);
    result = receive_helo(conn, options.timeout);
    if (result != status::ok) return fail(options, "waiting for the reader's HELO", conn, result);
    if (options.key_number == 0) {
        const int exit_status = open_plain_session(conn, options);
        if (exit_status != exit_success) return exit_status;
    } else {
        result = authenticate(conn, options.key_number, key, options.timeout);
        if (result != status::ok)
            return fail(options, "authentication with key number " + std::to_string(options.key_number), conn,
                        result);
    }
    for (const auto &command : options.commands) {
        const int exit_status = run_command(conn, options, command);
        if (exit_status != exit_success) return exit_status;
    }
    close_connection(conn);
    return exit_success;
}
