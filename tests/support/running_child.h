// The programs a test starts (tshark, zelktcp-sim, zelktcp-host), as the test owns them.
#pragma once
#include <unistd.h>

#include <chrono>

#include "support/child_process.h"

// A child of the test, stopped when the test leaves before it has ended, so that no capture, simulator or
// tool outlives a failed assertion. `stop_limit` bounds each stop.
struct running_child {
    std::chrono::milliseconds stop_limit{std::chrono::seconds(10)};
    child_process process{};
    ~running_child() {
        if (process.stdin_write >= 0) close(process.stdin_write);
        if (process.pid > 0) child_stop(process, stop_limit);
    }
    int wait(std::chrono::milliseconds limit) { return ended(child_wait(process, limit)); }
    int stop() { return ended(child_stop(process, stop_limit)); }
    int ended(int status) {
        process.pid = -1; // reaped: the number may belong to another process from now on
        return status;
    }
};
