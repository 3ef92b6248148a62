// One run of zelktcp-host against a reader: connect, receive the HELO, open the session, carry out the
// commands in order and close.
#pragma once
#include <zelktcp/host.h>

#include "command_line.h"

// Runs the commands of `options` on one connection, printing one line per result on standard output and a
// one-line message on standard error for the first failure, after which nothing more is sent. `key` is
// used only when options.key_number is 1 or 2. Returns the exit status (output_lines.h).
int session_run(const tool_options &options, const zelktcp_host::aes_key &key);
