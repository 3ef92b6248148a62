#include "support/console_capture.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <unistd.h>

console_capture::console_capture() {
    std::fflush(stdout);
    int ends[2];
    if (pipe(ends) != 0) std::abort();
    saved_stdout_ = dup(STDOUT_FILENO);
    dup2(ends[1], STDOUT_FILENO);
    close(ends[1]);
    read_end_ = ends[0];
    reader_ = std::thread([this] { pump(); });
}

console_capture::~console_capture() {
    std::fflush(stdout);
    dup2(saved_stdout_, STDOUT_FILENO);
    close(saved_stdout_);
    reader_.join();
    close(read_end_);
    // The test framework's own failure messages were captured with the rest: show them, and the console
    // lines that led to them.
    if (::testing::Test::HasFailure()) {
        std::fwrite(captured_.data(), 1, captured_.size(), stderr);
        std::fflush(stderr);
    }
}

void console_capture::pump() {
    char buffer[4096];
    for (;;) {
        const ssize_t count = read(read_end_, buffer, sizeof buffer);
        if (count <= 0) return;
        std::lock_guard<std::mutex> guard(mutex_);
        captured_.append(buffer, static_cast<size_t>(count));
        grew_.notify_all();
    }
}

std::string console_capture::text() {
    std::fflush(stdout);
    std::lock_guard<std::mutex> guard(mutex_);
    return captured_;
}

bool console_capture::wait_for(const std::string &needle, std::chrono::milliseconds timeout, size_t from) {
    std::fflush(stdout);
    std::unique_lock<std::mutex> lock(mutex_);
    return grew_.wait_for(lock, timeout, [&] {
        return captured_.size() >= from && captured_.find(needle, from) != std::string::npos;
    });
}

void console_capture::clear() {
    std::fflush(stdout);
    std::lock_guard<std::mutex> guard(mutex_);
    captured_.clear();
}
