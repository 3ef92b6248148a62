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
    // Restores standard output.
    ~console_capture();
    console_capture(const console_capture &) = delete;
    console_capture &operator=(const console_capture &) = delete;

    // Everything written so far.
    std::string text();
    // Waits until the output contains `needle` (counting from `from`); true when it appeared in time.
    bool wait_for(const std::string &needle, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                  size_t from = 0);
    // Forgets what was captured so far.
    void clear();

  private:
    void pump();
    int saved_stdout_;
    int read_end_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable grew_;
    std::string captured_;
};
