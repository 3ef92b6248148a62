// Standard output as a pipe that the test reads only when it chooses, and library threads to write from.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/thread.h"

// Redirects file descriptor 1 into a new pipe that nobody reads until start_reading: once it is full, a
// write to standard output blocks. Nothing may be checked with gtest's macros while it is in place, since a
// failure message would go into the pipe and could block.
class stdout_pipe {
  public:
    stdout_pipe();
    // Puts standard output back, as restore does.
    ~stdout_pipe();
    stdout_pipe(const stdout_pipe &) = delete;
    stdout_pipe &operator=(const stdout_pipe &) = delete;

    // From now on a thread reads everything that reaches the pipe.
    void start_reading();
    // Waits until what was read contains `needle`; true when it did within `timeout`.
    bool wait_for(const std::string &needle, std::chrono::milliseconds timeout);
    // Puts the saved standard output back, which closes the pipe's last write end, and, if reading,
    // waits until everything in the pipe has been read.
    void restore();
    // Everything read so far.
    std::string text();

  private:
    void pump();
    int saved_stdout_ = -1;
    int read_end_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable grew_;
    std::string read_;
};

// body(0) to body(count - 1), each on a thread of platform/thread.h as the library's own threads are.
class library_threads {
  public:
    library_threads(int count, std::function<void(int)> body);
    // Waits for every thread to end.
    ~library_threads();
    library_threads(const library_threads &) = delete;
    library_threads &operator=(const library_threads &) = delete;

    // Waits for every thread to end until `limit` has passed; false when one is still running.
    bool join_within(std::chrono::milliseconds limit);

  private:
    struct job {
        library_threads *owner;
        int index;
        platform_thread thread;
    };
    static void entry(void *raw);
    std::function<void(int)> body_;
    std::vector<job> jobs_;
};

// Tests of the console: each ends the console's writer it may have started, so that none outlives its test
// (a thread checker reports a thread that ended and was never joined).
class console_test : public testing::Test {
  protected:
    void TearDown() override;
};

// The lines of `text`, each without its LF.
std::vector<std::string> lines_of(const std::string &text);
