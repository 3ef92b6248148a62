/*
 * Runs a test's body on several threads at once and cuts captured output into lines. Each thread
 * gets a pointer to its own job, through which entry finds the shared body and the index to pass
 * to it. The destructor joins without a limit, so a body that never returns hangs the test there.
 */
#include "console_test_support.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "trace/console_output.h"

library_threads::library_threads(int count, std::function<void(int)> body)
    : body_(std::move(body)), jobs_(static_cast<size_t>(count)) {
    // jobs_ already has its full size here, so the addresses handed to the threads stay valid.
    for (int i = 0; i < count; ++i) {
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
    // The join stands before `&& ended`, so the threads after a late one are still waited for.
    for (job &each : jobs_)
        ended = thread_join_until(each.thread, deadline) && ended;
    return ended;
}

void console_test::TearDown() {
    console_finish(std::chrono::seconds(10));
}

// Text after the last LF is left out: "a\nb" gives only "a".
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = text.find('\n', start); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}
