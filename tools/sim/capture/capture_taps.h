// The simulator's capture file: every frame of every reader from the frame tap, the clear text of secured
// blocks from the block tap, and the faults acted on as packet comments (tools/common/pcapng_capture.h).
#pragma once
#include <string>

// Creates `path` (emptied when it exists), adds an interface for each enabled reader and follows the
// library's feeds (library/library_feeds.h): the frames and blocks of the taps, and the console lines, from
// which the capture learns each host's end and the faults acted on. A capture already running ends first.
// False with `error` when the file cannot be created; nothing is captured then.
[[nodiscard]] bool capture_start(const std::string &path, std::string &error);

// Ends the capture: the feeds are left before the file is closed. Nothing when no capture runs.
void capture_stop();
