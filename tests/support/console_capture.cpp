#include "support/console_capture.h"

#include <cerrno>
#include <cstdio>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// How long the pipe may take to be read empty; only reached when standard output stalls.
constexpr std::chrono::seconds drain_limit{10};

} // namespace

console_capture::console_capture(start how) {
    std::fflush(stdout);
    int ends[2];
    if (pipe(ends) != 0) std::abort();
    saved_stdout_ = dup(STDOUT_FILENO);
    dup2(ends[1], STDOUT_FILENO);
    close(ends[1]);
    read_end_ = ends[0];
    if (how == start::reading) start_reading();
}

console_capture::~console_capture() {
    restore();
    // The test framework's own failure messages were captured with the rest: show them, and the console
    // lines that led to them.
    if (::testing::Test::HasFailure()) {
        std::fwrite(captured_.data(), 1, captured_.size(), stderr);
        std::fflush(stderr);
    }
}

void console_capture::start_reading() {
    if (!reader_.joinable()) reader_ = std::thread([this] { pump(); });
}

void console_capture::restore() {
    if (saved_stdout_ < 0) return;
    std::fflush(stdout);
    dup2(saved_stdout_, STDOUT_FILENO);
    close(saved_stdout_);
    saved_stdout_ = -1;
    if (reader_.joinable()) reader_.join();
    std::lock_guard<std::mutex> guard(mutex_);
    close(read_end_);
    read_end_ = -1;
}

void console_capture::pump() {
    char buffer[4096];
    for (;;) {
        pollfd watched{read_end_, POLLIN, 0};
        if (poll(&watched, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Read under the lock, so that a byte that has left the pipe is already in captured_.
        std::lock_guard<std::mutex> guard(mutex_);
        const ssize_t count = read(read_end_, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            ended_ = true;
            grew_.notify_all();
            return;
        }
        captured_.append(buffer, static_cast<size_t>(count));
        grew_.notify_all();
    }
}

bool console_capture::drained(std::unique_lock<std::mutex> &lock) {
    return grew_.wait_for(lock, drain_limit, [this] {
        int pending = 0;
        return ended_ || read_end_ < 0 || (ioctl(read_end_, FIONREAD, &pending) == 0 && pending == 0);
    });
}

std::string console_capture::text() {
    std::fflush(stdout);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!drained(lock)) ADD_FAILURE() << "standard output stalled";
    return captured_;
}

bool console_capture::wait_for(const std::string &needle, std::chrono::milliseconds timeout, size_t from) {
    std::fflush(stdout);
    std::unique_lock<std::mutex> lock(mutex_);
    return grew_.wait_for(lock, timeout, [&] {
        return captured_.size() >= from && captured_.find(needle, from) != std::string::npos;
    });
}
