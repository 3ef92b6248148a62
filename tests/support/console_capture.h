// Captures standard output (the library's console and trace lines) for the duration of a test, read as it
// comes or held unread, as a standard output that nobody reads.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class console_capture {
  public:
    // reading: a thread reads the pipe from the start. held: nobody reads it until start_reading, so that
    // once it is full a write to standard output blocks; no check may then run (its failure message would
    // go into the pipe and could block).
    enum class start { reading, held };

    // Redirects file descriptor 1 into a pipe.
    explicit console_capture(start how = start::reading);
    // Restores standard output; when the test has failed, writes what was captured to standard error.
    ~console_capture();
    console_capture(const console_capture &) = delete;
    console_capture &operator=(const console_capture &) = delete;

    // From now on a thread reads everything that reaches the pipe.
    void start_reading();
    // Puts the saved standard output back, which closes the pipe's last write end, and, if reading, waits
    // until everything in the pipe has been read.
    void restore();
    // Everything written to standard output, by any thread, before this call: the pipe is read empty first
    // while it is read and in place.
    std::string text();
    // Waits until the output contains `needle` (counting from `from`); true when it appeared in time.
    bool wait_for(const std::string &needle, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                  size_t from = 0);

  private:
    void pump();
    // Waits, with `lock` held on mutex_, until the pipe holds no byte that is not in captured_.
    bool drained(std::unique_lock<std::mutex> &lock);
    int saved_stdout_ = -1; // -1 once restored
    int read_end_ = -1;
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
