/*
 * Formats command results and tag events as finished output lines and maps library statuses to
 * exit codes. The functions keep no state; the `json` flag chooses between compact hex inside an
 * object and the readable form built with hex_text. Identity replies are the one kind also shown
 * as text, and bytes outside printable ASCII are then escaped or the whole value falls back to
 * hex.
 */
#include "output_lines.h"

namespace {

using namespace zelktcp_host;

constexpr char hex_digits[] = "0123456789ABCDEF";

std::string hex_compact(std::span<const uint8_t> bytes) {
    std::string text;
    for (uint8_t byte : bytes) {
        // High nibble first, so 0xA1 gives "A1".
        text += hex_digits[byte >> 4];
        text += hex_digits[byte & 0x0F];
    }
    return text;
}

// True for an empty span, so an empty identity prints as its name and a colon with nothing after
// them.
bool printable(std::span<const uint8_t> bytes) {
    for (uint8_t byte : bytes) {
        if (byte < 0x20 || byte > 0x7E) return false;
    }
    return true;
}

// A JSON string of the bytes; a byte outside printable ASCII becomes \u00XX, so the line stays valid UTF-8
// whatever the reader sent.
std::string json_string(std::span<const uint8_t> bytes) {
    std::string text = "\"";
    for (uint8_t byte : bytes) {
        if (byte == '"' || byte == '\\') {
            text += '\\';
            text += static_cast<char>(byte);
        } else if (byte < 0x20 || byte > 0x7E) {
            text += "\\u00";
            text += hex_digits[byte >> 4];
            text += hex_digits[byte & 0x0F];
        } else {
            text += static_cast<char>(byte);
        }
    }
    return text + "\"";
}

bool is_identity(command_kind kind) {
    return kind == command_kind::identity || kind == command_kind::identity_short;
}

} // namespace

int exit_status_for(status result) {
    switch (result) {
    case status::ok: return exit_success;
    case status::timed_out: return exit_timed_out;
    case status::closed:
    case status::socket_error: return exit_connection_failed;
    case status::auth_failed: return exit_auth_refused;
    case status::malformed:
    case status::unexpected:
    case status::integrity_failed: return exit_broken_reply;
    case status::bad_request:
    case status::crypto_failed: return exit_other_failure;
    }
    // Reached only by a value outside the listed statuses; it still has to end in a failure
    // status.
    return exit_other_failure;
}

std::string line_reply(command_kind kind, std::span<const uint8_t> value, bool json) {
    const std::string name = command_name(kind);
    if (json) {
        std::string line = "{\"command\":\"" + name + "\",\"reply\":\"" + hex_compact(value) + "\"";
        // Added even when the identity is not printable, since json_string escapes what the
        // readable form cannot show.
        if (is_identity(kind)) line += ",\"text\":" + json_string(value);
        return line + "}\n";
    }
    if (is_identity(kind) && printable(value))
        return name + ": " + std::string(value.begin(), value.end()) + "\n";
    return name + ": " + hex_text(value) + "\n";
}

std::string line_sent(command_kind kind, bool json) {
    const std::string name = command_name(kind);
    if (json) return "{\"command\":\"" + name + "\",\"result\":\"sent\"}\n";
    return name + ": sent\n";
}

std::string line_tag_event(const tag_event &event, bool json) {
    if (event.kind == tag_event_kind::removed) {
        return json ? "{\"command\":\"listen\",\"event\":\"removed\"}\n" : "tag removed\n";
    }
    if (json)
        return "{\"command\":\"listen\",\"event\":\"presented\",\"tag\":\"" + hex_compact(event.view()) +
               "\"}\n";
    // An empty tag gets words of its own in the readable form; in JSON it is simply "tag":"".
    if (event.length == 0) return "tag presented: no bytes\n";
    return "tag presented: " + hex_text(event.view()) + "\n";
}
