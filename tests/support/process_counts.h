// What this process holds, read from /proc/self: its threads and its open file descriptors.
#pragma once
#include <cstddef>

// The threads of this process.
size_t thread_count();

// The thread count once it is `expected`, or as it stands after two seconds: a joined thread can still be
// listed for a moment after pthread_join returned, while the kernel finishes reaping it.
size_t settled_thread_count(size_t expected);

// The open file descriptors of this process.
size_t fd_count();
