// What zelktcp-host prints: one line per command result or tag event, readable or as one JSON object, and
// the exit status of each kind of failure. Every line ends in a line feed.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include <zelktcp/host.h>

#include "host_commands.h"

constexpr int exit_success = 0;
constexpr int exit_other_failure = 1;
constexpr int exit_bad_arguments = 2; // options, commands or key
constexpr int exit_connection_failed = 3;
constexpr int exit_timed_out = 4;
constexpr int exit_auth_refused = 5;
constexpr int exit_broken_reply = 6;

// The exit status for a failed call of the host library.
int exit_status_for(zelktcp_host::status result);

// A read command's reply: "version: 01 00 00", the identity as text when it is printable, or
// {"command":"version","reply":"010000"} with "text" added for the identity.
std::string line_reply(command_kind kind, std::span<const uint8_t> value, bool json);

// A command without reply, carried out: "led: sent" or {"command":"led","result":"sent"}.
std::string line_sent(command_kind kind, bool json);

// "tag presented: 04 A1 B2 C3", "tag removed", or {"command":"listen","event":"presented","tag":"04A1B2C3"}.
std::string line_tag_event(const zelktcp_host::tag_event &event, bool json);
