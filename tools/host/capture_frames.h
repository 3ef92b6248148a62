// zelktcp-host --capture FILE: the host's side of its connection in a pcapng file, in the format of
// zelktcp-sim --capture (tools/common/pcapng_capture.h): one interface, every frame sent and received, and
// the data of secured blocks in the clear.
#pragma once
#include <string>

#include <zelktcp/host.h>

// Creates `path` with its interface, named for the reader at `host`:`port`, and sets `conn`'s observer
// to write into it; the file stays open until the program ends, each packet flushed. False with `error` when
// the file cannot be created.
[[nodiscard]] bool capture_frames_start(zelktcp_host::connection &conn, const std::string &path,
                                        const std::string &host, uint16_t port, std::string &error);
