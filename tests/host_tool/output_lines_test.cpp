// What zelktcp-host prints for replies, commands carried out and tag events, readable and as JSON, and the
// exit status of each kind of failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "output_lines.h"

namespace {

using namespace zelktcp_host;
using bytes = std::vector<uint8_t>;

// Eight printable bytes. In the JSON lines they appear twice: as the hex digits 747134382F524452
// and as the text they spell.
const bytes identity_bytes = {'t', 'q', '4', '8', '/', 'R', 'D', 'R'};

// One reply value with both of its printed forms, so the readable line and the JSON line are
// checked against the same bytes.
struct reply_case {
    const char *name;
    command_kind kind;
    bytes value;
    const char *readable;
    const char *json;
};

TEST(host_tool_output_test, replies) {
    const reply_case cases[] = {
        {.name = "identity as text",
         .kind = command_kind::identity,
         .value = identity_bytes,
         .readable = "identity: tq48/RDR\n",
         .json = "{\"command\":\"identity\",\"reply\":\"747134382F524452\",\"text\":\"tq48/RDR\"}\n"},
        {.name = "short identity",
         .kind = command_kind::identity_short,
         .value = identity_bytes,
         .readable = "identity-short: tq48/RDR\n",
         .json = "{\"command\":\"identity-short\",\"reply\":\"747134382F524452\",\"text\":\"tq48/RDR\"}\n"},
        {.name = "identity that is no text is shown in hex, escaped in JSON",
         .kind = command_kind::identity,
         .value = bytes{'a', '"', '\\', 0x01, 0xC3},
         .readable = "identity: 61 22 5C 01 C3\n",
         .json =
             "{\"command\":\"identity\",\"reply\":\"61225C01C3\",\"text\":\"a\\\"\\\\\\u0001\\u00C3\"}\n"},
        {.name = "empty identity",
         .kind = command_kind::identity,
         .value = bytes{},
         .readable = "identity: \n",
         .json = "{\"command\":\"identity\",\"reply\":\"\",\"text\":\"\"}\n"},
        {.name = "version",
         .kind = command_kind::version,
         .value = bytes{0x01, 0x00, 0x00},
         .readable = "version: 01 00 00\n",
         .json = "{\"command\":\"version\",\"reply\":\"010000\"}\n"},
        {.name = "reader ID",
         .kind = command_kind::reader_id,
         .value = bytes{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC},
         .readable = "reader-id: 12 34 56 78 9A BC\n",
         .json = "{\"command\":\"reader-id\",\"reply\":\"123456789ABC\"}\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The last argument selects the form: false for the readable line, true for JSON. The
        // expected strings include the closing newline, so the functions return whole lines.
        EXPECT_EQ(c.readable, line_reply(c.kind, c.value, false));
        EXPECT_EQ(c.json, line_reply(c.kind, c.value, true));
    }
}

TEST(host_tool_output_test, commands_without_reply) {
    // For these commands the host has no answer to print, so the line says only that the command
    // was sent.
    const command_kind kinds[] = {command_kind::led,           command_kind::buzzer,
                                  command_kind::output,        command_kind::write_register,
                                  command_kind::load_defaults, command_kind::reset};
    for (const command_kind kind : kinds) {
        // The expected lines are built from command_name, so this test ties the printed name to
        // that function and does not pin its spelling.
        const std::string name = command_name(kind);
        SCOPED_TRACE(name);
        EXPECT_EQ(name + ": sent\n", line_sent(kind, false));
        EXPECT_EQ("{\"command\":\"" + name + "\",\"result\":\"sent\"}\n", line_sent(kind, true));
    }
}

// The tag bytes matter only for a presented event. With no bytes it still prints "no bytes" and an
// empty "tag" member, whereas a removed event leaves the member out altogether.
struct event_case {
    const char *name;
    tag_event_kind kind;
    bytes tag;
    const char *readable;
    const char *json;
};

TEST(host_tool_output_test, tag_events) {
    const event_case cases[] = {
        {.name = "presented",
         .kind = tag_event_kind::presented,
         .tag = bytes{0x04, 0xA1, 0xB2, 0xC3},
         .readable = "tag presented: 04 A1 B2 C3\n",
         .json = "{\"command\":\"listen\",\"event\":\"presented\",\"tag\":\"04A1B2C3\"}\n"},
        {.name = "presented without bytes",
         .kind = tag_event_kind::presented,
         .tag = bytes{},
         .readable = "tag presented: no bytes\n",
         .json = "{\"command\":\"listen\",\"event\":\"presented\",\"tag\":\"\"}\n"},
        {.name = "removed",
         .kind = tag_event_kind::removed,
         .tag = bytes{},
         .readable = "tag removed\n",
         .json = "{\"command\":\"listen\",\"event\":\"removed\"}\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tag_event event;
        event.kind = c.kind;
        // The event holds a fixed array plus a count, so the length tells the printer how many
        // bytes are valid. A new row must fit event.bytes, since the copy below does not check;
        // the longest row here uses 4.
        event.length = static_cast<uint8_t>(c.tag.size());
        std::copy(c.tag.begin(), c.tag.end(), event.bytes.begin());
        EXPECT_EQ(c.readable, line_tag_event(event, false));
        EXPECT_EQ(c.json, line_tag_event(event, true));
    }
}

TEST(host_tool_output_test, exit_status_of_each_failure) {
    // Statuses that call for the same reaction share a number: 3 for a lost or broken connection,
    // 4 for a timeout, 5 for failed authentication, 6 for an answer that cannot be accepted, and 1
    // for a request or crypto operation that failed. Changing a number breaks scripts that test
    // the exit status.
    const std::pair<status, int> cases[] = {
        {status::ok, 0},          {status::timed_out, 4},
        {status::closed, 3},      {status::socket_error, 3},
        {status::auth_failed, 5}, {status::malformed, 6},
        {status::unexpected, 6},  {status::integrity_failed, 6},
        {status::bad_request, 1}, {status::crypto_failed, 1},
    };
    for (const auto &[result, exit_status] : cases) {
        SCOPED_TRACE(status_name(result));
        EXPECT_EQ(exit_status, exit_status_for(result));
    }
}

} // namespace
