// Library threads to write from, the console tests' fixture, and the lines of a text.
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/thread.h"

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
