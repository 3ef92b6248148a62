// Captures standard output (the library's console and trace lines) for the duration of a test.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class console_capture {
  public:
    // Redirects file descriptor 1 into a pipe read by a background thread.
    console_capture();
    // Restores standard output; when the test has failed, writes what was captured to standard error.
    ~console_capture();
    console_capture(const console_capture &) = delete;
    console_capture &operator=(const console_capture &) = delete;

    // Everything written to standard output, by any thread, before this call: the pipe is read empty first.
    std::string text();
    // Waits until the output contains `needle` (counting from `from`); true when it appeared in time.
    bool wait_for(const std::string &needle, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                  size_t from = 0);

  private:
    void pump();
    // Waits, with `lock` held on mutex_, until the pipe holds no byte that is not in captured_.
    bool drained(std::unique_lock<std::mutex> &lock);
    int saved_stdout_;
    int read_end_;
    std::thread reader_;
    std::mutex mutex_; // held by the pump from each read until its bytes are in captured_
    std::condition_variable grew_;
    std::string captured_;
    bool ended_ = false; // the pipe's write end is closed and every byte read
};

// Exactly what `action` writes to standard output while it runs.
template <typename Action> std::string output_of(Action &&action) {
    console_capture capture;
    action();
    return capture.text();
}
