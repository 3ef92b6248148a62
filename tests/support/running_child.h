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
    int status = -1; // once it has ended: its exit status, -1 when it was killed or a signal ended it
    ~running_child() {
        if (process.stdin_write >= 0) close(process.stdin_write);
        if (running()) child_stop(process, stop_limit);
    }
    bool running() const { return process.pid > 0; }
    int wait(std::chrono::milliseconds limit) {
        return running() ? ended(child_wait(process, limit)) : status;
    }
    int stop() { return running() ? ended(child_stop(process, stop_limit)) : status; }
    // True once it has ended, found without waiting.
    bool has_ended() {
        int exit_status = -1;
        if (running() && child_ended(process, exit_status)) ended(exit_status);
        return !running();
    }
    int ended(int exit_status) {
        process.pid = -1; // reaped: the number may belong to another process from now on
        status = exit_status;
        return exit_status;
    }
};
