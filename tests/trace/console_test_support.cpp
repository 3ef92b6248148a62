/*
 * Puts a pipe in place of descriptor 1 and runs test bodies on library threads, so that a test
 * decides when output is drained. The reader thread appends what it gets to one string under a
 * mutex and signals each growth; wait_for and text look at that string. restore gives descriptor 1
 * back before it joins the reader, because the reader's loop ends at end of file.
 */
#include "console_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <utility>
#include <vector>

#include "trace/console_output.h"

stdout_pipe::stdout_pipe() {
    std::fflush(stdout);
    int ends[2];
    if (pipe(ends) != 0) std::abort();
    saved_stdout_ = dup(STDOUT_FILENO);
    dup2(ends[1], STDOUT_FILENO);
    close(ends[1]);
    read_end_ = ends[0];
}

stdout_pipe::~stdout_pipe() {
    restore();
}

void stdout_pipe::start_reading() {
    if (!reader_.joinable()) reader_ = std::thread([this] { pump(); });
}

void stdout_pipe::pump() {
    char buffer[4096];
    for (;;) {
        const ssize_t count = read(read_end_, buffer, sizeof buffer);
        if (count <= 0) return;
        std::lock_guard<std::mutex> guard(mutex_);
        read_.append(buffer, static_cast<size_t>(count));
        grew_.notify_all();
    }
}

bool stdout_pipe::wait_for(const std::string &needle, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return grew_.wait_for(lock, timeout, [&] { return read_.find(needle) != std::string::npos; });
}

void stdout_pipe::restore() {
    // The destructor comes here again after an explicit restore; the -1 set below makes that
    // second call do nothing.
    if (saved_stdout_ < 0) return;
    std::fflush(stdout);
    dup2(saved_stdout_, STDOUT_FILENO);
    close(saved_stdout_);
    saved_stdout_ = -1;
    if (reader_.joinable()) reader_.join();
    close(read_end_);
    read_end_ = -1;
}

std::string stdout_pipe::text() {
    std::lock_guard<std::mutex> guard(mutex_);
    return read_;
}

library_threads::library_threads(int count, std::function<void(int)> body)
    : body_(std::move(body)), jobs_(static_cast<size_t>(count)) {
    for (int i = 0; i < count; ++i) {
        // jobs_ already has its full size, so the address given to the thread stays valid; a
        // vector that grew here would move the jobs.
        jobs_[static_cast<size_t>(i)] = job{this, i, {}};
        if (!thread_create(jobs_[static_cast<size_t>(i)].thread, entry, &jobs_[static_cast<size_t>(i)]))
            std::abort();
    }
}

library_threads::~library_threads() {
    for (job &each : jobs_)
        thread_join(each.thread);
}

void library_threads::entry(void *raw) {
    const job &self = *static_cast<const job *>(raw);
    self.owner->body_(self.index);
}

bool library_threads::join_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ended = true;
    // The join stands left of &&, so the remaining threads are still joined after one has missed
    // the shared deadline.
    for (job &each : jobs_)
        ended = thread_join_until(each.thread, deadline) && ended;
    return ended;
}

void console_test::TearDown() {
    console_finish(std::chrono::seconds(10));
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Text after the last LF is left out: "a\nb" gives just "a".
    for (size_t end = text.find('\n', start); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}
