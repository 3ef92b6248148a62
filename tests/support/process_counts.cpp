/*
 * Counts the entries of the process's own /proc/self directories to give the number of its threads
 * and open descriptors, with a polling wait for the thread count to settle.
 */
#include "support/process_counts.h"

#include <dirent.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Entries of a /proc/self directory.
size_t entries_of(const char *directory) {
    DIR *listing = opendir(directory);
    // A directory that cannot be opened counts as 0, before the descriptor correction below.
    if (listing == nullptr) return 0;
    size_t count = 0;
    while (const dirent *entry = readdir(listing)) {
        // Leaves out "." and "..", which readdir also returns.
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(listing);
    // The listing's own descriptor was open while it was read.
    return std::strcmp(directory, "/proc/self/fd") == 0 ? count - 1 : count;
}

} // namespace

size_t thread_count() {
    return entries_of("/proc/self/task");
}

size_t settled_thread_count(size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    size_t count = thread_count();
    while (count != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        count = thread_count();
    }
    return count;
}

size_t fd_count() {
    return entries_of("/proc/self/fd");
}
